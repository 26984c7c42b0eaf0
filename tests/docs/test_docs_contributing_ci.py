"""CONTRIBUTING.md's sanitizer trees and benchmark comparison against the scripts they describe:
each sanitizer tree is configured with the options scripts/test.sh gives its stage beyond the
shared SANITIZER_TREE flags, and the comparison's arguments and defaults are the ones
bench/tarvo/before_after.sh reads."""

import re
import shlex

import docs_markdown as md


def contributing() -> str:
    return " ".join(md.read("CONTRIBUTING.md").split())


def asan_command() -> list[str]:
    lines, joined, current = md.read("CONTRIBUTING.md").splitlines(), [], ""
    for line in lines:
        if line.startswith("    "):
            current += line.strip().rstrip("\\") + " "
            if not line.rstrip().endswith("\\"):
                joined.append(current.strip())
                current = ""
    return shlex.split(next(c for c in joined if c.startswith("cmake -S . -B build/asan")))


def stage_options(name: str) -> set[str]:
    """The -D options a stage of scripts/test.sh adds to the shared sanitizer flags."""
    script = md.read("scripts/test.sh").replace("\\\n", " ")
    line = next(l for l in script.splitlines() if f'ctest_stage "{name}"' in l)
    configure = line.split(" -- ")[0]
    return {w for w in shlex.split(configure) if w.startswith("-D")}


def test_the_asan_tree_is_configured_as_ci_configures_it():
    extra = stage_options("asan+ubsan")
    assert "-DZEL_BUILD_PYTHON=ON" in extra and "-DZEL_SANITIZE=address" in extra
    given = asan_command()
    for option in extra:
        name = option.split("=")[0]
        assert [o for o in given if o.split("=")[0] == name] == [option], option


def test_the_tsan_tree_is_described_as_ci_configures_it():
    extra = stage_options("tsan")
    assert "-DZEL_SANITIZE=thread" in extra
    text = contributing()
    section = text[text.index("ThreadSanitizer is the same"):]
    for option in extra:
        assert f"`{option}`" in section[:400], option


def test_the_benchmark_comparison_lists_its_arguments_and_defaults():
    script = md.read("bench/tarvo/before_after.sh")
    rounds = re.search(r"^ROUNDS=\$\{2:-(\d+)\}$", script, re.M).group(1)
    jobs = re.search(r"^JOBS=\$\{JOBS:-(\d+)\}$", script, re.M).group(1)
    assert "ZEL_BENCH_CPU" in script
    text = contributing()
    assert "`bash bench/tarvo/before_after.sh [base-commit] [rounds]`" in text
    assert re.search(r"`rounds` rounds \(default (\d+)\)", text).group(1) == rounds
    assert re.search(r"`JOBS` parallel jobs \(default (\d+)", text).group(1) == jobs
    assert "`ZEL_BENCH_CPU`" in text
