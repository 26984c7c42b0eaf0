"""ProcessorAsync and VadAsync in this process: their results equal the synchronous classes' (which
equal the C calls), the errors of each state, and what happens to pending, cancelled and
never-awaited awaitables. A watchdog ends the run with a traceback if a test hangs, and every await
has a deadline."""

import asyncio
import contextvars
import faulthandler
import gc
import threading

import numpy as np
import pytest

from support import noise
from test_vad import speechy

DEADLINE = 30  # seconds for any one await


@pytest.fixture(autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def within(awaitable):
    return asyncio.wait_for(awaitable, DEADLINE)


RATE, BLOCK = 48000, 16

VIEWS = [
    ("contiguous", lambda s, p, n: s[p:p + n]),
    ("every second sample", lambda s, p, n: s[2 * p:2 * p + 2 * n:2]),
    ("reversed", lambda s, p, n: s[p:p + n][::-1]),
    ("unaligned", lambda s, p, n: np.frombuffer(b"\0" + s[p:p + n].tobytes(), np.float32, n, 1)),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("name, view", VIEWS, ids=[v[0] for v in VIEWS])
async def test_process_async_equals_process(zel, models, name, view):
    model = zel.Model.from_file(models.dfn)
    awaitable = zel.ProcessorAsync(model, zel.ProcessorConfig(RATE, BLOCK))
    oracle = zel.Processor(model, zel.ProcessorConfig(RATE, BLOCK))
    signal = noise(2 * 20 * BLOCK + 8, seed=7)
    for i in range(20):
        block = view(signal, i * BLOCK, BLOCK)
        kept = block.copy()
        future = awaitable.process_async(block)
        assert isinstance(future, asyncio.Future)
        out = await within(future)
        assert out.dtype == np.float32 and out.shape == (BLOCK,) and out.flags.writeable
        assert type(out.base).__name__ == "PyCapsule"  # the job's own buffer, not a copy
        np.testing.assert_array_equal(out, oracle.process(kept))
        assert np.array_equal(block, kept)  # never written
        assert not np.shares_memory(out, block)


@pytest.mark.asyncio
async def test_variable_blocks_and_parameters_equal_process(zel, models):
    model = zel.Model.from_file(models.dfn)
    config = zel.ProcessorConfig(44100, 40, True)
    awaitable = zel.ProcessorAsync(model)
    await within(awaitable.initialize_async(config))
    oracle = zel.Processor(model, config)
    for context in (awaitable.get_context(), oracle.get_context()):
        context.set_parameter(zel.ProcessorParameter.EnhancementLevel, 0.4)
    signal = noise(40 * 40, seed=3)
    position = 0
    for n in [40, 17, 0, 40, 33, 1] * 4:
        block = signal[position:position + n]
        np.testing.assert_array_equal(await within(awaitable.process_async(block)), oracle.process(block))
        position += n


@pytest.mark.asyncio
async def test_vad_async_decisions_equal_vad(zel, models):
    model = zel.Model.from_file(models.vad)
    awaitable = zel.VadAsync(model, zel.ProcessorConfig(RATE, BLOCK))
    oracle = zel.Vad(model, zel.ProcessorConfig(RATE, BLOCK))
    got_context, oracle_context = awaitable.get_context(), oracle.get_context()
    signal = speechy(80 * BLOCK * 2, seed=11)
    seen = set()
    for i in range(80):
        block = signal[2 * i * BLOCK:2 * (i + 1) * BLOCK:2] if i % 2 else signal[i * BLOCK:(i + 1) * BLOCK]
        kept = block.copy()
        assert await within(awaitable.process_async(block)) is None
        oracle.process(kept)
        assert np.array_equal(block, kept)
        got = (got_context.is_speech_detected(), got_context.raw_vad_probability())
        assert got == (oracle_context.is_speech_detected(), oracle_context.raw_vad_probability())
        seen.add(got)
    assert len(seen) > 2


@pytest.mark.asyncio
async def test_gathered_calls_on_one_object_keep_their_order(zel, models):
    model = zel.Model.from_file(models.dfn)
    awaitable = zel.ProcessorAsync(model, zel.ProcessorConfig(RATE, BLOCK))
    oracle = zel.Processor(model, zel.ProcessorConfig(RATE, BLOCK))
    signal = noise(30 * BLOCK, seed=5)
    blocks = [signal[i * BLOCK:(i + 1) * BLOCK] for i in range(30)]
    outs = await within(asyncio.gather(*(awaitable.process_async(b) for b in blocks)))
    for out, block in zip(outs, blocks):
        np.testing.assert_array_equal(out, oracle.process(block))


def awaitable_classes(zel, models):
    return [(zel.ProcessorAsync, zel.Model.from_file(models.passthrough), 480),
            (zel.VadAsync, zel.Model.from_file(models.vad), 16)]


@pytest.mark.asyncio
async def test_states(zel, models):
    for cls, model, block in awaitable_classes(zel, models):
        fresh = cls(model)
        with pytest.raises(zel.NotInitializedError):
            await within(fresh.process_async(np.zeros(block, np.float32)))
        with pytest.raises(zel.AudioConfigUnsupportedError):
            await within(fresh.initialize_async(zel.ProcessorConfig(1000, block)))
        with pytest.raises(zel.AudioConfigUnsupportedError):
            cls(model, zel.ProcessorConfig(1000, block))
        # The configuration is read at the call: a change made right after it does not count.
        config = zel.ProcessorConfig(RATE, block)
        future = fresh.initialize_async(config)
        config.sample_rate = 1000
        assert await within(future) is None
        await within(fresh.process_async(np.zeros(block, np.float32)))
        with pytest.raises(zel.AudioConfigMismatchError):
            await within(fresh.process_async(np.zeros(block + 1, np.float32)))
        # A failed re-initialisation leaves the handle uninitialised: C refuses.
        with pytest.raises(zel.AudioConfigUnsupportedError):
            await within(fresh.initialize_async(zel.ProcessorConfig(1000, block)))
        with pytest.raises(zel.NotInitializedError):
            await within(fresh.process_async(np.zeros(block, np.float32)))
        await within(fresh.initialize_async(zel.ProcessorConfig(RATE, block)))
        assert await within(fresh.terminate_session_async()) is None
        assert await within(fresh.terminate_session_async()) is None  # again: no error
        with pytest.raises(zel.ProcessingNotAllowedError):
            await within(fresh.process_async(np.zeros(block, np.float32)))
        fresh.get_context()  # contexts still come
        ended_early = cls(model)
        await within(ended_early.terminate_session_async())  # before any initialisation


@pytest.mark.asyncio
async def test_arguments_are_refused_at_the_call(zel, models):
    for cls, model, block in awaitable_classes(zel, models):
        obj = cls(model, zel.ProcessorConfig(RATE, block))
        for bad in (np.zeros(block, np.float64), np.zeros((2, block), np.float32), [0.0] * block, None):
            with pytest.raises(TypeError, match="argument 'audio'"):
                obj.process_async(bad)
        with pytest.raises(TypeError, match="argument 'config'"):
            obj.initialize_async(zel.OtelConfig(True))
        with pytest.raises(TypeError, match="argument 'model'"):
            cls(models.passthrough)
        with pytest.raises(TypeError, match="argument 'config'"):
            cls(model, zel.OtelConfig(True))
        with pytest.raises(TypeError, match="argument 'otel_config'"):
            cls(model, None, zel.ProcessorConfig(RATE, block))
        assert obj.process_async(np.zeros(block, np.float32)) is not None
    with pytest.raises(zel.ModelTypeUnsupportedError):
        zel.ProcessorAsync(zel.Model.from_file(models.vad))
    with pytest.raises(zel.ModelTypeUnsupportedError):
        zel.VadAsync(zel.Model.from_file(models.passthrough))


def test_no_running_loop(zel, models):
    for cls, model, block in awaitable_classes(zel, models):
        obj = cls(model, zel.ProcessorConfig(RATE, block))
        calls = [lambda: obj.process_async(np.zeros(block, np.float32)),
                 lambda: obj.initialize_async(zel.ProcessorConfig(RATE, block)),
                 obj.terminate_session_async]
        for call in calls:
            with pytest.raises(RuntimeError, match="no running event loop"):
                call()
        errors = []

        def other_thread():
            try:
                calls[0]()
            except RuntimeError as e:
                errors.append(str(e))

        thread = threading.Thread(target=other_thread)
        thread.start()
        thread.join(DEADLINE)
        assert errors == ["no running event loop"]
        # Nothing was started: the session is still on.

        async def process():
            return await within(obj.process_async(np.zeros(block, np.float32)))

        asyncio.run(process())


@pytest.mark.asyncio
async def test_energy_vad_context(zel, models):
    obj = zel.ProcessorAsync(zel.Model.from_file(models.energy), zel.ProcessorConfig(RATE, 480))
    energy = obj.get_energy_vad_context()
    assert energy.is_speech_detected() is False
    loud = np.tile(np.float32([0.9, -0.9]), 240)
    for _ in range(20):
        await within(obj.process_async(loud))
    assert energy.is_speech_detected() is True
    assert energy.get_prediction_delay() == obj.get_context().get_audio_delay()


@pytest.mark.asyncio
async def test_never_awaited_calls_still_process(zel, models):
    model = zel.Model.from_file(models.dfn)
    awaitable = zel.ProcessorAsync(model, zel.ProcessorConfig(RATE, BLOCK))
    oracle = zel.Processor(model, zel.ProcessorConfig(RATE, BLOCK))
    signal = noise(6 * BLOCK, seed=9)
    for i in range(5):
        awaitable.process_async(signal[i * BLOCK:(i + 1) * BLOCK])  # dropped at once
        oracle.process(signal[i * BLOCK:(i + 1) * BLOCK])
    last = signal[5 * BLOCK:]
    np.testing.assert_array_equal(await within(awaitable.process_async(last)), oracle.process(last))


@pytest.mark.asyncio
async def test_an_object_deleted_while_its_calls_are_pending(zel, models):
    model = zel.Model.from_file(models.dfn)
    oracle = zel.Processor(model, zel.ProcessorConfig(RATE, BLOCK))
    awaitable = zel.ProcessorAsync(model, zel.ProcessorConfig(RATE, BLOCK))
    blocks = [noise(BLOCK, seed=i) for i in range(8)]
    futures = [awaitable.process_async(b) for b in blocks]
    del awaitable, model
    gc.collect()
    for future, block in zip(futures, blocks):
        np.testing.assert_array_equal(await within(future), oracle.process(block))


@pytest.mark.asyncio
async def test_results_are_delivered_in_the_callers_context(zel, models):
    var = contextvars.ContextVar("var", default="unset")
    awaitable = zel.ProcessorAsync(zel.Model.from_file(models.passthrough), zel.ProcessorConfig(RATE, 480))
    var.set("at the call")
    future = awaitable.process_async(np.zeros(480, np.float32))
    var.set("later")
    seen = []
    future.add_done_callback(lambda f: seen.append(var.get()))  # runs in the current context
    await within(future)
    await asyncio.sleep(0)
    assert seen == ["later"]
    # `complete` ran in the copy taken at the call: a callback scheduled from there sees it.
    ctx_seen = []
    original = asyncio.get_running_loop().call_soon_threadsafe

    def spy(callback, *args, context=None):
        ctx_seen.append(context.run(var.get) if context is not None else None)
        return original(callback, *args, context=context)

    asyncio.get_running_loop().call_soon_threadsafe = spy
    try:
        var.set("second call")
        future = awaitable.process_async(np.zeros(480, np.float32))
        var.set("changed")
        await within(future)
    finally:
        del asyncio.get_running_loop().call_soon_threadsafe
    assert ctx_seen == ["second call"]


@pytest.mark.asyncio
async def test_a_cancelled_future_gets_no_result(zel, models):
    model = zel.Model.from_file(models.dfn)
    awaitable = zel.ProcessorAsync(model, zel.ProcessorConfig(RATE, BLOCK))
    for _ in range(20):
        future = awaitable.process_async(noise(BLOCK))
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future
    # Whatever ran, the object still works and its order holds.
    awaitable.get_context()
    out = await within(awaitable.process_async(noise(BLOCK)))
    assert out.shape == (BLOCK,)


@pytest.mark.asyncio
async def test_many_objects_in_parallel_each_in_order(zel, models):
    model = zel.Model.from_file(models.dfn)
    signal = noise(12 * BLOCK, seed=21)
    blocks = [signal[i * BLOCK:(i + 1) * BLOCK] for i in range(12)]
    objects = [zel.ProcessorAsync(model, zel.ProcessorConfig(RATE, BLOCK)) for _ in range(6)]
    results = await within(asyncio.gather(*(o.process_async(b) for b in blocks for o in objects)))
    oracle = zel.Processor(model, zel.ProcessorConfig(RATE, BLOCK))
    expected = [oracle.process(b) for b in blocks]
    for k, out in enumerate(results):
        np.testing.assert_array_equal(out, expected[k // len(objects)])
