"""Scenarios of the awaitable classes that need a process of their own: a given runtime or pool size,
a sequence that could hang, the interpreter's exit, a fork. `python -c 'import async_scenarios;
async_scenarios.main()' NAME MODELS_DIR` runs one; it prints "ok NAME" and exits 0 when it holds.
The test that starts it (test_async_process.py) gives it a deadline."""

from __future__ import annotations

import asyncio
import atexit
import os
import sys
import time
import types

DEADLINE = 30


def task_names() -> list[str]:
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:  # a thread that just ended
            pass
    return names


def models(models_dir: str) -> types.SimpleNamespace:
    return types.SimpleNamespace(**{name[:-len(".zelmodel")]: os.path.join(models_dir, name)
                                    for name in os.listdir(models_dir) if name.endswith(".zelmodel")})


def blocks(n: int, size: int, seed: int = 1):
    import numpy as np
    signal = (np.random.default_rng(seed).standard_normal(n * size) * 0.3).astype(np.float32)
    return [signal[i * size:(i + 1) * size] for i in range(n)]


def order(m):
    """ZEL_NUM_RUNTIME_THREADS=4, ZEL_NUM_THREADS=4: gathered calls on one object keep their order
    (with several workers and pool threads a call order taken at the lock, not at the call, swaps
    blocks), and several objects at once each keep theirs."""
    import numpy as np
    import zel_sdk as zel
    assert task_names().count("zel-sdk-async-r") == 4
    model = zel.Model.from_file(m.dfn)
    config = zel.ProcessorConfig(48000, 16)

    async def run():
        for round in range(20):
            bs = blocks(10, 16, seed=round)
            objects = [zel.ProcessorAsync(model, config) for _ in range(3)]
            oracle = zel.Processor(model, config)
            expected = [oracle.process(b) for b in bs]
            results = await asyncio.wait_for(asyncio.gather(*(o.process_async(b) for o in objects for b in bs)),
                                             DEADLINE)
            for k, out in enumerate(results):
                np.testing.assert_array_equal(out, expected[k % len(bs)], err_msg=f"round {round}, call {k}")
            vad = zel.VadAsync(zel.Model.from_file(m.vad), zel.ProcessorConfig(48000, 16))
            await asyncio.wait_for(asyncio.gather(*(vad.process_async(b) for b in bs)), DEADLINE)

    asyncio.run(run())
    assert task_names().count("zel-processing-") == 4


def deadlock(m):
    """One runtime worker (the default): two calls queued, then a blocking member, 200 times. A
    mutex whose waiters need a runtime worker to pass it on hangs here: the worker waits for the GIL
    to complete the first call, which the blocking member holds while it waits."""
    import zel_sdk as zel
    assert task_names().count("zel-sdk-async-r") == 1
    model = zel.Model.from_file(m.passthrough)
    vad_model = zel.Model.from_file(m.vad)
    a, b = blocks(2, 480)

    async def run():
        processor = zel.ProcessorAsync(model, zel.ProcessorConfig(48000, 480))
        vad = zel.VadAsync(vad_model, zel.ProcessorConfig(48000, 16))
        for i in range(200):
            f1 = processor.process_async(a)
            f2 = processor.process_async(b)
            context = processor.get_context()
            v1 = vad.process_async(a[:16])
            v2 = vad.process_async(b[:16])
            vad.get_context()
            if i % 50 == 0:  # a constructor waiting for its initialisation meanwhile
                zel.ProcessorAsync(model, zel.ProcessorConfig(48000, 480))
            await asyncio.wait_for(asyncio.gather(f1, f2, v1, v2), DEADLINE)
            assert context.get_audio_delay() >= 0

    asyncio.run(run())


def never_awaited_and_closed_loop(m):
    """Calls never awaited, a loop closed while their results are on the way, and an exit soon
    after: status 0 and nothing on stderr."""
    import zel_sdk as zel
    model = zel.Model.from_file(m.dfn)
    processor = zel.ProcessorAsync(model, zel.ProcessorConfig(48000, 16))
    vad = zel.VadAsync(zel.Model.from_file(m.vad), zel.ProcessorConfig(48000, 16))

    async def start(last):
        futures = [processor.process_async(b) for b in blocks(20, 16)]
        futures += [vad.process_async(b) for b in blocks(20, 16)]
        futures.append(processor.initialize_async(zel.ProcessorConfig(48000, 16)))
        if last:
            futures.append(processor.terminate_session_async())
        return futures

    loop = asyncio.new_event_loop()
    futures = loop.run_until_complete(start(False))
    loop.close()
    processor.get_context()  # after every call above has run
    # A completion that reached the loop before it stopped was delivered; the rest were dropped.
    assert all(f.exception() is None for f in futures if f.done())
    # More, still on their way at exit.
    loop = asyncio.new_event_loop()
    loop.run_until_complete(start(True))
    loop.close()


def after_exit_hooks(m):
    """Once the exit hook has run (atexit._run_exitfuncs() runs it early), awaitables raise at the
    call; the blocking members and the synchronous classes still work."""
    import numpy as np
    import zel_sdk as zel
    model = zel.Model.from_file(m.passthrough)
    processor = zel.ProcessorAsync(model, zel.ProcessorConfig(48000, 480))
    vad = zel.VadAsync(zel.Model.from_file(m.vad), zel.ProcessorConfig(48000, 16))
    assert task_names().count("zel-sdk-async-r") == 1
    import gc
    hooks = [o for o in gc.get_objects() if getattr(o, "__name__", None) == "shutdown_runtime"]
    assert len(hooks) == 1 and hooks[0].__self__ is zel and not hasattr(zel, "shutdown_runtime")
    atexit._run_exitfuncs()
    assert task_names().count("zel-sdk-async-r") == 0  # joined
    assert hooks[0]() is None  # a second call returns at once

    async def run():
        calls = [lambda: processor.process_async(np.zeros(480, np.float32)),
                 lambda: processor.initialize_async(zel.ProcessorConfig(48000, 480)),
                 processor.terminate_session_async,
                 lambda: vad.process_async(np.zeros(16, np.float32)),
                 lambda: zel.Model.download_async("any-model", "/nonexistent")]
        for call in calls:
            try:
                call()
                raise AssertionError("no error")
            except RuntimeError as e:
                assert "has been shut down" in str(e), str(e)

    asyncio.run(run())
    processor.get_context()
    zel.ProcessorAsync(model, zel.ProcessorConfig(48000, 480)).get_energy_vad_context()
    vad.get_context()
    assert zel.Processor(model, zel.ProcessorConfig(48000, 480)).process(np.zeros(480, np.float32)).shape == (480,)


def reexecution(m):
    """Executing the module again builds no runtime and registers no second exit hook."""
    import importlib.util

    import zel_sdk as zel
    threads, hooks = task_names(), atexit._ncallbacks()
    spec = importlib.util.find_spec("zel_sdk")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not zel and again.ProcessorAsync is zel.ProcessorAsync
    assert sorted(task_names()) == sorted(threads) and atexit._ncallbacks() == hooks

    async def run():
        model = again.Model.from_file(m.passthrough)
        import numpy as np
        out = await asyncio.wait_for(again.ProcessorAsync(model, again.ProcessorConfig(48000, 480)).process_async(
            np.ones(480, np.float32)), DEADLINE)
        assert out.shape == (480,)

    asyncio.run(run())
    atexit._run_exitfuncs()
    again2 = importlib.util.module_from_spec(spec)  # after shutdown, still nothing built
    spec.loader.exec_module(again2)
    assert task_names().count("zel-sdk-async-r") == 0 and atexit._ncallbacks() == 0


def fork(m):
    """A forked child has none of the runtime's or pool's threads: its awaitables and the members
    that need the pool or an inherited lock raise at once, the synchronous classes work, and it
    exits promptly. The parent goes on as before."""
    import numpy as np
    import zel_sdk as zel
    model = zel.Model.from_file(m.passthrough)
    processor = zel.ProcessorAsync(model, zel.ProcessorConfig(48000, 480))
    vad = zel.VadAsync(zel.Model.from_file(m.vad), zel.ProcessorConfig(48000, 16))
    block = np.ones(480, np.float32)

    async def parent_calls():
        return await asyncio.wait_for(processor.process_async(block), DEADLINE)

    asyncio.run(parent_calls())
    pid = os.fork()
    if pid == 0:
        failures = []

        def refused(what, call):
            try:
                call()
                failures.append(f"{what}: no error")
            except RuntimeError as e:
                if "forked child" not in str(e):
                    failures.append(f"{what}: {e}")

        async def child_calls():
            refused("process_async", lambda: processor.process_async(block))
            refused("initialize_async", lambda: vad.initialize_async(zel.ProcessorConfig(48000, 16)))
            refused("terminate_session_async", processor.terminate_session_async)
            refused("download_async", lambda: zel.Model.download_async("any-model", "/nonexistent"))

        try:
            asyncio.run(child_calls())
            refused("get_context", processor.get_context)
            refused("VadAsync.get_context", vad.get_context)
            refused("constructor with a config", lambda: zel.ProcessorAsync(model, zel.ProcessorConfig(48000, 480)))
            own = zel.ProcessorAsync(model)  # needs neither
            own.get_context()
            sync = zel.Processor(model, zel.ProcessorConfig(48000, 480))
            assert np.array_equal(sync.process(block), zel.Processor(model, zel.ProcessorConfig(48000, 480))
                                  .process(block))
        except BaseException as e:  # noqa: B902
            failures.append(repr(e))
        print("\n".join(f"child: {f}" for f in failures), flush=True)
        sys.exit(1 if failures else 0)  # a normal exit: the exit hooks run in the child too

    deadline = time.monotonic() + DEADLINE
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        assert time.monotonic() < deadline, "the child did not exit"
        time.sleep(0.01)
    assert os.waitstatus_to_exitcode(status) == 0, status
    asyncio.run(parent_calls())


def pool_size_fixed_at_build(m):
    """ZEL_NUM_THREADS is read when the pool is built; a later change does nothing."""
    import zel_sdk as zel
    model = zel.Model.from_file(m.passthrough)
    zel.ProcessorAsync(model, zel.ProcessorConfig(48000, 480))
    assert task_names().count("zel-processing-") == 2
    os.environ["ZEL_NUM_THREADS"] = "5"
    objects = [zel.ProcessorAsync(model, zel.ProcessorConfig(48000, 480)) for _ in range(6)]
    assert task_names().count("zel-processing-") == 2 and objects


def stuck_download_at_exit(m):
    """A download_async stuck on a proxy that accepts the connection and never answers (the
    downloader's own limits are 30 s) when the interpreter exits: the exit hook gives the blocking
    thread at most 10 s, then the process ends normally."""
    import select
    import socket

    import zel_sdk as zel
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    proxy = f"http://127.0.0.1:{listener.getsockname()[1]}"
    for name in ("HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"):
        os.environ[name] = proxy
    for name in ("NO_PROXY", "no_proxy"):
        os.environ.pop(name, None)

    async def start():
        future = zel.Model.download_async("any-model", os.environ["ZEL_TEST_DIR"])
        ready, _, _ = select.select([listener], [], [], DEADLINE)  # the request reached the proxy
        assert ready and not future.done()
        return future

    asyncio.run(start())
    # The script ends here with the download under way; the listener stays open and silent.
    stuck_download_at_exit.listener = listener


SCENARIOS = {f.__name__: f for f in (order, deadlock, never_awaited_and_closed_loop, after_exit_hooks, reexecution,
                                     fork, pool_size_fixed_at_build, stuck_download_at_exit)}


def main():
    name, models_dir = sys.argv[1], sys.argv[2]
    SCENARIOS[name](models(models_dir))
    print(f"ok {name}", flush=True)
