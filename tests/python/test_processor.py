"""Processor, ProcessorContext and EnergyVadContext against the C interface: the same model and
blocks through the module and through ctypes on the very libzel.so give bit-equal output."""

import gc
import warnings

import numpy as np
import pytest

from support import noise

P = None  # set by the fixture below


@pytest.fixture(autouse=True)
def parameters(zel):
    global P
    P = zel.ProcessorParameter


# (model, rate, block, variable, block lengths fed)
STREAMS = [
    ("passthrough", 48000, 480, False, [480] * 6),
    ("passthrough", 44100, 441, False, [441] * 5),
    ("passthrough", 48000, 480, True, [480, 100, 0, 1, 479, 480, 37]),
    ("dfn", 48000, 16, False, [16] * 40),
    ("dfn", 16000, 5, True, [5, 3, 1, 5, 2, 5, 5, 4] * 4),
    ("dfn", 44100, 40, True, [40, 17, 40, 33] * 6),
]


def feed(zel, clib, models, name, rate, block, variable, lengths, setup=None, view=None):
    model = zel.Model.from_file(getattr(models, name))
    processor = zel.Processor(model, zel.ProcessorConfig(rate, block, variable))
    oracle = clib.processor(getattr(models, name), rate, block, variable)
    if setup is not None:
        setup(processor.get_context(), lambda p, v: clib.set_parameter(oracle, p, v))
    signal = noise(sum(lengths) * 2 + 8, seed=rate + block)
    position = 0
    for n in lengths:
        block_in = signal[position:position + n]
        if view is not None:
            block_in = view(signal, position, n)
        kept = block_in.copy()
        out = processor.process(block_in)
        status, expected = clib.process(oracle, kept)
        assert status == 0
        assert out.dtype == np.float32 and out.shape == (n,) and out.flags.writeable
        np.testing.assert_array_equal(out, expected)
        assert np.array_equal(block_in, kept)  # never written
        assert not np.shares_memory(out, block_in)
        position += n


@pytest.mark.parametrize("stream", STREAMS, ids=[f"{s[0]}-{s[1]}-{s[2]}-{'var' if s[3] else 'fixed'}" for s in STREAMS])
def test_output_equals_c(zel, clib, models, stream):
    feed(zel, clib, models, *stream)


LEVELS = [
    ("level 0.3", lambda ctx, c: (ctx.set_parameter(P.EnhancementLevel, 0.3), c(1, 0.3))),
    ("level 0", lambda ctx, c: (ctx.set_parameter(P.EnhancementLevel, 0), c(1, 0.0))),
    ("bypass", lambda ctx, c: (ctx.set_parameter(P.Bypass, 1.0), c(0, 1.0))),
]


@pytest.mark.parametrize("name, setup", LEVELS, ids=[l[0] for l in LEVELS])
def test_levels_and_bypass_equal_c(zel, clib, models, name, setup):
    feed(zel, clib, models, "dfn", 48000, 16, False, [16] * 30, setup=setup)


VIEWS = [
    ("every second sample", lambda s, p, n: s[2 * p:2 * p + 2 * n:2]),
    ("reversed", lambda s, p, n: s[p:p + n][::-1]),
    ("reversed stride 3", lambda s, p, n: s[p:p + 3 * n][::-3][:n]),
    ("unaligned", lambda s, p, n: np.frombuffer(b"\0" + s[p:p + n].tobytes(), np.float32, n, 1)),
    ("broadcast", lambda s, p, n: np.broadcast_to(s[p:p + 1], (n,))),
    ("read-only", lambda s, p, n: np.frombuffer(s[p:p + n].tobytes(), np.float32)),
]


@pytest.mark.parametrize("name, view", VIEWS, ids=[v[0] for v in VIEWS])
def test_strided_and_odd_views_equal_c(zel, clib, models, name, view):
    feed(zel, clib, models, "dfn", 48000, 16, False, [16] * 12, view=view)


def test_empty_block(zel, models):
    model = zel.Model.from_file(models.passthrough)
    variable = zel.Processor(model, zel.ProcessorConfig(48000, 480, True))
    out = variable.process(np.zeros(0, np.float32))
    assert out.shape == (0,) and out.dtype == np.float32
    fixed = zel.Processor(model, zel.ProcessorConfig(48000, 480))
    with pytest.raises(zel.AudioConfigMismatchError):
        fixed.process(np.zeros(0, np.float32))


def test_output_owns_its_buffer(zel, models):
    model = zel.Model.from_file(models.passthrough)
    processor = zel.Processor(model, zel.ProcessorConfig.optimal(model))
    out = processor.process(noise(480))
    assert out.base is not None and type(out.base).__name__ == "PyCapsule"
    out[:] = 1.0  # its own memory
    del processor, model
    gc.collect()
    assert out.sum() == 480.0


def test_delay_of_an_impulse(zel, models):
    model = zel.Model.from_file(models.passthrough)
    processor = zel.Processor(model, zel.ProcessorConfig(48000, 480))
    delay = processor.get_context().get_audio_delay()
    impulse = np.zeros(480 * 8, np.float32)
    impulse[100] = 1.0
    out = np.concatenate([processor.process(impulse[i:i + 480]) for i in range(0, impulse.size, 480)])
    assert int(np.argmax(np.abs(out))) == 100 + delay


STATUSES = [  # (what, call, exception, message)
    ("not initialized", lambda z, m: z.Processor(m).process(np.zeros(480, np.float32)),
     "NotInitializedError", "Handle must be initialized before calling this operation."),
    ("rate refused by initialize", lambda z, m: z.Processor(m).initialize(z.ProcessorConfig(1000, 480)),
     "AudioConfigUnsupportedError", "Audio configuration (sample_rate, block_size) is not supported by the model"),
    ("rate refused by the constructor", lambda z, m: z.Processor(m, z.ProcessorConfig(200000, 480)),
     "AudioConfigUnsupportedError", None),
    ("one sample more", lambda z, m: z.Processor(m, z.ProcessorConfig(48000, 480)).process(np.zeros(481, np.float32)),
     "AudioConfigMismatchError", "Audio block configuration differs from the one provided during initialization"),
    ("more than a variable block", lambda z, m: z.Processor(m, z.ProcessorConfig(48000, 480, True)).process(
        np.zeros(481, np.float32)), "AudioConfigMismatchError", None),
    ("level above 1", lambda z, m: z.Processor(m).get_context().set_parameter(z.ProcessorParameter.EnhancementLevel, 1.5),
     "ParameterOutOfRangeError", "Parameter value is outside the acceptable range. Check documentation for valid values."),
    ("level NaN", lambda z, m: z.Processor(m).get_context().set_parameter(z.ProcessorParameter.EnhancementLevel,
                                                                         float("nan")), "ParameterOutOfRangeError", None),
    ("level 1e300", lambda z, m: z.Processor(m).get_context().set_parameter(z.ProcessorParameter.Bypass, 1e300),
     "ParameterOutOfRangeError", None),
    ("session id with NUL", lambda z, m: z.Processor(m, otel_config=z.OtelConfig(True, "a\0b")),
     "InternalError", "Internal error occurred. Contact support."),
]


@pytest.mark.parametrize("what, call, exception, message", STATUSES, ids=[s[0] for s in STATUSES])
def test_statuses_raise_their_class(zel, models, what, call, exception, message):
    model = zel.Model.from_file(models.passthrough)
    with pytest.raises(getattr(zel, exception)) as info:
        call(zel, model)
    if message is not None:
        assert info.value.message == message and info.value.args == (message,) and str(info.value) == message


def test_model_errors(zel, models):
    with pytest.raises(zel.ModelTypeUnsupportedError) as info:
        zel.Processor(zel.Model.from_file(models.vad))
    assert info.value.message == "The model type is not supported by the requested API."
    with pytest.raises(zel.ModelTypeUnsupportedError):
        zel.Processor(zel.Model.from_file(models.analysis))
    with pytest.raises(zel.ModelVersionUnsupportedError):
        zel.Model.from_file(models.version8)
    with pytest.raises(zel.ModelInvalidError):
        zel.Model.from_file(models.corrupt)
    with pytest.raises(TypeError, match="argument 'model'"):
        zel.Processor(models.passthrough)
    model = zel.Model.from_file(models.passthrough)
    with pytest.raises(TypeError, match="argument 'config'"):
        zel.Processor(model, zel.OtelConfig(True))
    with pytest.raises(TypeError, match="argument 'otel_config'"):
        zel.Processor(model, None, zel.ProcessorConfig(48000, 480))
    with pytest.raises(TypeError, match="argument 'config'"):
        zel.Processor(model).initialize(None)


def test_failed_reinitialisation_keeps_the_flag_and_c_refuses(zel, models):
    model = zel.Model.from_file(models.passthrough)
    processor = zel.Processor(model, zel.ProcessorConfig(48000, 480))
    processor.process(np.zeros(480, np.float32))
    with pytest.raises(zel.AudioConfigUnsupportedError):
        processor.initialize(zel.ProcessorConfig(7, 480))
    with pytest.raises(zel.NotInitializedError):
        processor.process(np.zeros(480, np.float32))
    processor.initialize(zel.ProcessorConfig(16000, 160))
    assert processor.process(np.zeros(160, np.float32)).shape == (160,)


def test_terminated_session_refuses_processing(zel, models):
    model = zel.Model.from_file(models.passthrough)
    processor = zel.Processor(model, zel.ProcessorConfig(48000, 480))
    processor.terminate_session()
    processor.terminate_session()  # a second end is no error
    with pytest.raises(zel.ProcessingNotAllowedError) as info:
        processor.process(np.zeros(480, np.float32))
    assert "session" in info.value.message and "terminated" in info.value.message
    assert processor.get_context().get_audio_delay() >= 0


def test_voice_gain_is_deprecated(zel, models):
    context = zel.Processor(zel.Model.from_file(models.passthrough)).get_context()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert context.get_parameter(P.VoiceGain) == 1.0
        assert [str(w.message) for w in caught] == ["ProcessorParameter.VoiceGain is deprecated and has no effect"]
        assert all(w.category is DeprecationWarning and w.filename == __file__ for w in caught)
        caught.clear()
        assert context.parameter(P.VoiceGain) == 1.0
        assert [str(w.message) for w in caught] == ["parameter() is deprecated, use get_parameter() instead",
                                                   "ProcessorParameter.VoiceGain is deprecated and has no effect"]
        caught.clear()
        before = (context.get_parameter(P.EnhancementLevel), context.get_parameter(P.Bypass))
        assert context.set_parameter(P.VoiceGain, 100.0) is None
        assert len(caught) == 1
        assert (context.get_parameter(P.EnhancementLevel), context.get_parameter(P.Bypass)) == before
        caught.clear()
        assert context.parameter(P.EnhancementLevel) == context.get_parameter(P.EnhancementLevel)
        assert len(caught) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            context.get_parameter(P.VoiceGain)
        with pytest.raises(DeprecationWarning):
            context.parameter(P.EnhancementLevel)
        with pytest.raises(DeprecationWarning):
            context.set_parameter(P.VoiceGain, 0.5)


def test_context_parameters(zel, models):
    model = zel.Model.from_file(models.passthrough)
    processor = zel.Processor(model, zel.ProcessorConfig(48000, 480))
    context = processor.get_context()
    assert context.get_parameter(P.EnhancementLevel) == 1.0 and context.get_parameter(P.Bypass) == 0.0
    context.set_parameter(P.EnhancementLevel, 0.25)
    context.set_parameter(P.Bypass, 0.5)
    other = processor.get_context()
    assert other.get_parameter(P.EnhancementLevel) == 0.25 and other.get_parameter(P.Bypass) == 1.0
    assert type(context.get_parameter(P.EnhancementLevel)) is float
    assert context.reset() is None
    assert context.get_audio_delay() == other.get_audio_delay()


def test_release_in_any_order(zel, models):
    model = zel.Model.from_file(models.passthrough)
    processor = zel.Processor(model, zel.ProcessorConfig(48000, 480))
    context = processor.get_context()
    energy = processor.get_energy_vad_context()
    del model
    gc.collect()
    for _ in range(5):
        processor.process(noise(480))  # the model lives on in the processor
    assert energy.is_speech_detected() is True
    context.set_parameter(P.EnhancementLevel, 0.75)
    del processor
    gc.collect()
    assert context.get_parameter(P.EnhancementLevel) == 0.75  # the context outlives the processor
    assert energy.is_speech_detected() is True  # and so does the detector's last decision


def test_energy_vad_context(zel, models):
    V = zel.VadParameter
    model = zel.Model.from_file(models.energy)
    processor = zel.Processor(model, zel.ProcessorConfig(48000, 480))
    energy = processor.get_energy_vad_context()
    assert energy.get_parameter(V.Sensitivity) == 4.0
    assert energy.get_parameter(V.SpeechHoldDuration) == 1.0
    assert energy.get_parameter(V.MinimumSpeechDuration) == pytest.approx(0.05)
    energy.set_parameter(V.Sensitivity, 6)
    assert energy.get_parameter(V.Sensitivity) == 6.0
    with pytest.raises(zel.ParameterOutOfRangeError):
        energy.set_parameter(V.Sensitivity, 0.5)
    assert energy.get_parameter(V.Sensitivity) == 6.0
    assert energy.get_prediction_delay() == processor.get_context().get_audio_delay()
    assert energy.is_speech_detected() is False
    loud = np.tile(np.float32([0.9, -0.9]), 240)
    for _ in range(20):
        processor.process(loud)
    assert energy.is_speech_detected() is True
    energy.reset()
    assert energy.is_speech_detected() is False
