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


# group: (environment, whether the shim is preloaded so that thread creation can fail)
GROUPS = {
    "statuses": ({}, False),
    "latch": ({}, False),
    "release": ({}, False),
    "async": ({"ZEL_NUM_THREADS": "2"}, False),
    "async1": ({"ZEL_NUM_THREADS": "1"}, False),
    "threads": ({"ZEL_NUM_THREADS": "3"}, True),
    "import_failure": ({"ZEL_NUM_RUNTIME_THREADS": "4"}, True),
}


@pytest.mark.parametrize("group", list(GROUPS))
def test_group(shim_env, models, group):
    env, preload = GROUPS[group]
    env = dict(shim_env, **env)
    if preload:
        env["LD_PRELOAD"] = support.SHIM
    models_dir = os.path.dirname(models.passthrough)
    result = support.run_child("import shim_scenarios; shim_scenarios.main()", group, models_dir, env=env,
                               timeout=120)
    out = support.assert_child_ok(result)
    assert "FAIL" not in out, out


def test_a_failed_terminate_call_stops_the_process(shim_env, models):
    models_dir = os.path.dirname(models.passthrough)
    result = support.run_child("import shim_scenarios; shim_scenarios.main()", "terminate_failure", models_dir,
                               env=dict(shim_env, ZEL_NUM_THREADS="1"), timeout=120)
    assert result.returncode == -6, (result.returncode, result.stdout, result.stderr)  # SIGABRT
    assert "FAIL" not in result.stdout
    assert result.stderr == (
        "thread 'zel-processing-thread-0' panicked:\n"
        "assertion `left == right` failed: `zel_processor_terminate_session` failed. This is a bug, please open "
        "an issue on GitHub for further investigation.\n  left: 7\n right: 0\n"), result.stderr
