"""The module's tests import zel_sdk from $ZEL_BUILD_DIR/python (default build/release) and write
their models with tools/zelwriter into a temporary directory."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD = os.path.abspath(os.environ.get("ZEL_BUILD_DIR", os.path.join(ROOT, "build", "release")))
for path in (HERE, os.path.join(ROOT, "tools"), os.path.join(BUILD, "python")):
    if path in sys.path:
        sys.path.remove(path)
    sys.path.insert(0, path)

import pytest  # noqa: E402

import support  # noqa: E402


@pytest.fixture(scope="session")
def zel():
    import zel_sdk
    return zel_sdk


@pytest.fixture(scope="session")
def models(tmp_path_factory):
    return support.write_models(tmp_path_factory.mktemp("models"))


@pytest.fixture(scope="session")
def clib(zel):
    return support.CLib(support.loaded_libzel())
