"""Vad and VadContext against the C interface: decisions and raw probabilities per block equal
those of a C detector fed the same blocks."""

import gc
import warnings

import numpy as np
import pytest

from support import noise

RATE, BLOCK = 48000, 16


def speechy(n, seed):
    """Noise with loud and quiet stretches, so that decisions change."""
    x = noise(n, seed, 0.5)
    envelope = np.repeat(np.float32([1.0, 0.0, 0.6, 0.02]), -(-n // 4))[:n]
    return (x * envelope).astype(np.float32)


@pytest.mark.parametrize("variable, lengths", [(False, [BLOCK] * 80), (True, [16, 7, 1, 16, 9] * 16)])
@pytest.mark.parametrize("view", ["contiguous", "reversed", "strided"])
def test_decisions_equal_c(zel, clib, models, variable, lengths, view):
    vad = zel.Vad(zel.Model.from_file(models.vad), zel.ProcessorConfig(RATE, BLOCK, variable))
    context = vad.get_context()
    oracle = clib.vad(models.vad, RATE, BLOCK, variable)
    signal = speechy(2 * sum(lengths), seed=len(lengths))
    position, seen = 0, set()
    for n in lengths:
        if view == "contiguous":
            block = signal[position:position + n]
        elif view == "reversed":
            block = signal[position:position + n][::-1]
        else:
            block = signal[2 * position:2 * position + 2 * n:2]
        kept = block.copy()
        assert vad.process(block) is None
        assert np.array_equal(block, kept)
        assert clib.vad_process(oracle, kept) == 0
        expected = clib.vad_state(oracle)
        got = (context.is_speech_detected(), context.raw_vad_probability())
        assert got == expected
        assert type(got[0]) is bool and type(got[1]) is float
        seen.add(got)
        position += n
    assert len(seen) > 2  # the probabilities move
    assert context.get_prediction_delay() >= 0


def test_parameters(zel, models):
    V = zel.VadParameter
    vad = zel.Vad(zel.Model.from_file(models.vad), zel.ProcessorConfig(RATE, BLOCK))
    context = vad.get_context()
    context.set_parameter(V.Sensitivity, 0.25)
    assert context.get_parameter(V.Sensitivity) == 0.25
    assert vad.get_context().get_parameter(V.Sensitivity) == 0.25  # contexts share the detector
    with pytest.raises(zel.ParameterOutOfRangeError):
        context.set_parameter(V.Sensitivity, 1.5)
    with pytest.raises(zel.ParameterOutOfRangeError):
        context.set_parameter(V.MinimumSpeechDuration, float("nan"))
    assert context.get_parameter(V.Sensitivity) == 0.25
    context.set_parameter(V.MinimumSpeechDuration, 0.5)
    context.set_parameter(parameter=V.SpeechHoldDuration, value=0)
    assert context.get_parameter(V.SpeechHoldDuration) == 0.0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert context.parameter(V.Sensitivity) == context.get_parameter(V.Sensitivity)
    assert [(w.category, str(w.message)) for w in caught] == \
        [(DeprecationWarning, "parameter() is deprecated, use get_parameter() instead")]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            context.parameter(V.Sensitivity)


def test_reset_and_release(zel, models):
    model = zel.Model.from_file(models.vad)
    vad = zel.Vad(model, zel.ProcessorConfig(RATE, BLOCK))
    context = vad.get_context()
    del model
    gc.collect()
    signal = speechy(BLOCK * 60, 3)
    for i in range(0, signal.size, BLOCK):
        vad.process(signal[i:i + BLOCK])
    last = (context.is_speech_detected(), context.raw_vad_probability())
    del vad
    gc.collect()
    assert (context.is_speech_detected(), context.raw_vad_probability()) == last
    context.reset()
    assert (context.is_speech_detected(), context.raw_vad_probability()) == (False, 0.0)


def test_statuses(zel, models):
    model = zel.Model.from_file(models.vad)
    with pytest.raises(zel.NotInitializedError):
        zel.Vad(model).process(np.zeros(BLOCK, np.float32))
    with pytest.raises(zel.AudioConfigMismatchError):
        zel.Vad(model, zel.ProcessorConfig(RATE, BLOCK)).process(np.zeros(BLOCK + 1, np.float32))
    with pytest.raises(zel.AudioConfigMismatchError):
        zel.Vad(model, zel.ProcessorConfig(RATE, BLOCK, True)).process(np.zeros(BLOCK + 1, np.float32))
    with pytest.raises(zel.AudioConfigMismatchError):
        zel.Vad(model, zel.ProcessorConfig(RATE, BLOCK)).process(np.zeros(BLOCK - 1, np.float32))
    zel.Vad(model, zel.ProcessorConfig(RATE, BLOCK, True)).process(np.zeros(0, np.float32))
    with pytest.raises(zel.AudioConfigUnsupportedError):
        zel.Vad(model, zel.ProcessorConfig(4000, BLOCK))
    with pytest.raises(zel.AudioConfigUnsupportedError):
        zel.Vad(model).initialize(zel.ProcessorConfig(4000, BLOCK))
    with pytest.raises(zel.ModelTypeUnsupportedError):
        zel.Vad(zel.Model.from_file(models.passthrough))
    with pytest.raises(zel.InternalError):
        zel.Vad(model, otel_config=zel.OtelConfig(False, "\0"))
    vad = zel.Vad(model, zel.ProcessorConfig(RATE, BLOCK))
    vad.terminate_session()
    with pytest.raises(zel.ProcessingNotAllowedError):
        vad.process(np.zeros(BLOCK, np.float32))
    vad.get_context().is_speech_detected()
