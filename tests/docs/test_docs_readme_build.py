"""What the README says the build gives and needs: the shared libraries libzel.so links, and the
targets its test commands build."""

import os
import re
import shutil
import subprocess

import pytest

import docs_markdown as md


def readme() -> str:
    return " ".join(md.read("README.md").split())


def needed(library: str) -> set:
    """The DT_NEEDED entries of an ELF file, read by binutils."""
    if shutil.which("readelf") is None:
        pytest.skip("readelf is not installed")
    out = subprocess.run(["readelf", "-d", library], check=True, capture_output=True, text=True).stdout
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out))


def test_the_readme_lists_every_library_libzel_needs(build_dir):
    library = os.path.join(build_dir, "core", "capi", "libzel.so")
    if not os.path.exists(library):
        pytest.skip(f"libzel.so is not built in {build_dir}")
    sentence = re.search(r"The library links (.*?), and nothing else\.", readme())
    assert sentence, "the README says what the library links"
    listed = set(re.findall(r"`((?:lib|ld-)[\w+.-]+\.so(?:\.\d+)*)`", sentence.group(1)))
    assert listed == needed(library)


def test_the_test_commands_build_targets_that_exist(build_dir):
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        pytest.skip(f"no Ninja build in {build_dir}")
    section = md.section(md.read("README.md"), "## Using the Python module")
    command = re.search(r"cmake --build build/release --target ([\w ]+)\n", section)
    assert command, "the README says what to build before the Python and docs tests"
    wanted = set(command.group(1).split())
    assert {"zel_sdk", "zel_fault_shim", "arena_peaks"} <= wanted
    out = subprocess.run(["ninja", "-C", build_dir, "-t", "targets", "all"], check=True, capture_output=True,
                         text=True).stdout
    known = {line.split(":")[0] for line in out.splitlines()}
    assert wanted <= known
    assert "pytest tests/python tests/docs" in section
