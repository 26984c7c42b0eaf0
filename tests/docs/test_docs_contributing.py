"""CONTRIBUTING.md's commands against the tree: the scripts and files it names exist, its CTest
selection lists each component's tests and names build targets, its sanitizer flags are the ones
scripts/test.sh uses, and its pytest command runs."""

import os
import re
import shlex
import subprocess

import pytest

import docs_markdown as md

ROOT = md.ROOT
DEADLINE = 120


def text() -> str:
    return md.read("CONTRIBUTING.md")


def commands() -> list[str]:
    """Every indented command, continuation lines joined."""
    lines, out, current = text().splitlines(), [], ""
    for line in lines:
        if line.startswith("    "):
            current += line.strip().rstrip("\\") + " "
            if not line.rstrip().endswith("\\"):
                out.append(current.split("  #")[0].strip())
                current = ""
    return out


def test_every_script_and_path_it_names_exists():
    for span in md.spans(text()) + [w for c in commands() for w in c.split()]:
        if re.fullmatch(r"(scripts|bench|tests|tools|core)/[\w./<>-]+", span) and "<" not in span:
            assert os.path.exists(os.path.join(ROOT, span)), span


def test_the_sanitizer_flags_are_the_test_scripts():
    script = md.read("scripts/test.sh")
    tree = re.search(r"SANITIZER_TREE=\((.*?)\)\n", script, re.S).group(1)
    flags = [f.replace("$PWD", "PWD") for f in shlex.split(tree.replace("\\\n", " "))]
    asan = next(c for c in commands() if c.startswith("cmake -S . -B build/asan"))
    given = [f.replace("$PWD", "PWD") for f in shlex.split(asan)]
    for flag in flags:
        assert flag in given, flag
    assert "-DZEL_SANITIZE=address" in given and "-DZEL_SANITIZE=address" in script
    assert "-DZEL_SANITIZE=thread" in text() and "-DZEL_SANITIZE=thread" in script


def test_the_ctest_selection_lists_a_components_tests_as_targets(build_dir):
    if not os.path.exists(os.path.join(build_dir, "CTestTestfile.cmake")):
        pytest.skip(f"no build in {build_dir}")
    listing = next(c for c in commands() if c.startswith("ctest --test-dir build/release -N -R"))
    args = shlex.split(listing)[1:]
    args[args.index("build/release")] = build_dir
    out = subprocess.run(["ctest", *args], capture_output=True, text=True, timeout=DEADLINE, check=True).stdout
    names = re.findall(r"^ *Test *#\d+: *(\S+)", out, re.M)
    assert names and all(n.startswith("telemetry_") for n in names)
    targets = subprocess.run(["cmake", "--build", build_dir, "--target", "help"], capture_output=True, text=True,
                             timeout=DEADLINE, check=True).stdout
    known = set(re.findall(r"^(\S+):", targets, re.M))
    executables = [n for n in names if n in known]
    assert executables, "the selection names build targets"


def test_the_pytest_command_runs(build_dir):
    command = next(c for c in commands() if "-m pytest" in c)
    words = shlex.split(command.replace("$PWD/build/release", build_dir))
    env = dict(os.environ)
    while "=" in words[0]:
        name, value = words.pop(0).split("=", 1)
        env[name] = value
    assert words[0] == "/usr/bin/python3" and words[-1] == "tests/python/test_processor.py"
    result = subprocess.run(words + ["--collect-only", "-q"], cwd=ROOT, env=env, capture_output=True, text=True,
                            timeout=DEADLINE)
    assert result.returncode in (0, 5), result.stdout + result.stderr
    assert re.search(r"test_processor.py: [1-9]", result.stdout), result.stdout


def test_the_benchmark_comparison_is_the_scripts():
    script = md.read("bench/tarvo/before_after.sh")
    assert "merge-base" in script and "main" in script
    assert "bash bench/tarvo/before_after.sh [base-commit]" in " ".join(text().split())
