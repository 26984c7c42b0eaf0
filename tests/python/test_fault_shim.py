"""The module over a fault shim: a test-only library, loaded with RTLD_GLOBAL before zel_sdk in a
child process, that interposes the zel_ functions (forced statuses, null results, unreadable
texts, call counts and pointers, a latch that holds a call). One child per group of checks; the
checks themselves are in shim_scenarios.py."""

import os

import pytest

import support


@pytest.fixture(scope="module")
def shim_env(models):
    if not os.path.exists(support.SHIM):
        pytest.fail(f"the fault shim is not built: {support.SHIM}")
    libzel = os.path.join(support.BUILD, "core", "capi", "libzel.so")
    return {"ZEL_SHIM": support.SHIM, "ZEL_SHIM_LIBZEL": libzel}


@pytest.mark.parametrize("group", ["statuses", "latch", "release"])
def test_group(shim_env, models, group):
    models_dir = os.path.dirname(models.passthrough)
    result = support.run_child("import shim_scenarios; shim_scenarios.main()", group, models_dir, env=shim_env,
                               timeout=120)
    out = support.assert_child_ok(result)
    assert "FAIL" not in out, out
