"""Tests that hold the READMEs to the code: tools/ and the module's build directory
($ZEL_BUILD_DIR/python, default build/release) go on sys.path; tests that need the module skip
when it is not built."""

import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD = os.path.abspath(os.environ.get("ZEL_BUILD_DIR", os.path.join(ROOT, "build", "release")))
for path in (os.path.join(ROOT, "tools"), os.path.join(BUILD, "python"), HERE):
    if path not in sys.path:
        sys.path.insert(0, path)


@pytest.fixture(scope="session")
def zel():
    try:
        import zel_sdk
    except ImportError as error:
        pytest.skip(f"zel_sdk is not built in {BUILD}: {error}")
    return zel_sdk


@pytest.fixture(scope="session")
def build_dir():
    return BUILD
