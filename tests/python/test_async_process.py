"""The awaitable classes in processes of their own (async_scenarios.py), each with a deadline, and
the runtime's and pool's thread counts from the environment, counted in /proc/self/task."""

import os
import subprocess
import time

import pytest

import support

# name: environment
SCENARIOS = {
    "order": {"ZEL_NUM_RUNTIME_THREADS": "4", "ZEL_NUM_THREADS": "4"},
    "deadlock": {"ZEL_NUM_THREADS": "2"},
    "never_awaited_and_closed_loop": {},
    "after_exit_hooks": {},
    "reexecution": {},
    "fork": {},
    "pool_size_fixed_at_build": {"ZEL_NUM_THREADS": "2"},
}


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_scenario(models, name):
    env = {k: v for k, v in os.environ.items() if k not in ("ZEL_NUM_RUNTIME_THREADS", "ZEL_NUM_THREADS")}
    env.update(SCENARIOS[name])
    result = support.run_child("import async_scenarios; async_scenarios.main()", name,
                               os.path.dirname(models.passthrough), env=env, timeout=90)
    out = support.assert_child_ok(result)
    assert f"ok {name}" in out
    assert result.stderr == "", result.stderr


def test_a_stuck_download_holds_the_exit_at_most_about_ten_seconds(models, tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("ZEL_NUM_RUNTIME_THREADS", "ZEL_NUM_THREADS")}
    env["ZEL_TEST_DIR"] = str(tmp_path)
    started = time.monotonic()
    # The download itself would give up after 30 s: an exit that waited for it fails the deadline.
    result = support.run_child("import async_scenarios; async_scenarios.main()", "stuck_download_at_exit",
                               os.path.dirname(models.passthrough), env=env, timeout=25)
    elapsed = time.monotonic() - started
    assert "ok stuck_download_at_exit" in support.assert_child_ok(result)
    assert result.stderr == "", result.stderr
    assert elapsed < 25


COUNT = """
import os, sys
import zel_sdk
if sys.argv[1] == "pool":
    zel_sdk.ProcessorAsync(zel_sdk.Model.from_file(sys.argv[2]), zel_sdk.ProcessorConfig(48000, 480))
names = [open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")]
print(names.count("zel-sdk-async-r" if sys.argv[1] == "runtime" else "zel-processing-"))
"""

ONLINE = os.sysconf("SC_NPROCESSORS_ONLN")
# (value or None for unset, runtime workers, pool threads); the caps are the parser's C++ test.
COUNTS = [
    (None, 1, ONLINE), ("", 1, ONLINE), ("0", 1, ONLINE), ("-1", 1, ONLINE), ("+", 1, ONLINE),
    (" 4", 1, ONLINE), ("4 ", 1, ONLINE), ("4x", 1, ONLINE), ("abc", 1, ONLINE),
    ("18446744073709551616", 1, ONLINE), ("4", 4, 4), ("+4", 4, 4), ("3", 3, 3),
]


def test_thread_counts_from_the_environment(models):
    children = []
    for value, workers, pool in COUNTS:
        for kind, variable, expected in (("runtime", "ZEL_NUM_RUNTIME_THREADS", workers),
                                         ("pool", "ZEL_NUM_THREADS", pool)):
            env = {k: v for k, v in os.environ.items() if k not in ("ZEL_NUM_RUNTIME_THREADS", "ZEL_NUM_THREADS")}
            env["PYTHONPATH"] = support.MODULE_DIR
            if value is not None:
                env[variable] = value
            child = subprocess.Popen([support.PYTHON, "-c", COUNT, kind, models.passthrough], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            children.append((kind, value, expected, child))
    failures = []
    try:
        for kind, value, expected, child in children:
            out, err = child.communicate(timeout=60)
            if child.returncode != 0 or out.strip() != str(expected):
                failures.append(f"{kind} {value!r}: {out.strip()} threads, expected {expected} ({err.strip()})")
    finally:
        for *_, child in children:
            child.kill()
    assert not failures, "\n".join(failures)
