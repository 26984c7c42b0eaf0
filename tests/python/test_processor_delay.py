"""The reported delay is the lag of the output through the module: an impulse through models whose
network returns exactly the frame it holds back (tests/processor/delay_models.py), as many hops as
the metadata's lookahead, fewer, or more (the dry path then waits for the network), at levels 1,
0.5 and 0 and under bypass, with fixed and variable blocks, at 48 kHz and 16 kHz."""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "processor"))
import delay_models  # noqa: E402

CASES = delay_models.cases()
RATES = (16000, 48000)
# (level, bypass, block, variable)
SETTINGS = [(1.0, False, 32, False), (0.5, False, 20, False), (1.0, False, 50, True), (0.5, False, 50, True),
            (0.0, False, 32, False), (1.0, True, 32, False), (0.5, True, 20, False), (1.0, True, 50, True)]
AT = 1001  # where the impulse enters


@pytest.fixture(scope="module")
def delay_files(tmp_path_factory):
    out = tmp_path_factory.mktemp("delay_models")
    paths = {}
    for name, model, *_ in CASES:
        paths[name] = str(out / f"{name}.zelmodel")
        model.write(paths[name])
    return paths


def impulse(zel, model, rate, level, bypass, block, variable, tail, energy_vad=False):
    """(the getter's delay, the output) of an impulse through a fresh processor, `tail` samples past
    the delay; variable blocks of 1 to 50 samples in a fixed pattern. With `energy_vad`, an
    energy-VAD context must report the same delay (and keeps the model running)."""
    processor = zel.Processor(model, zel.ProcessorConfig(rate, block, variable))
    context = processor.get_context()
    if energy_vad:
        assert processor.get_energy_vad_context().get_prediction_delay() == context.get_audio_delay()
    context.set_parameter(zel.ProcessorParameter.EnhancementLevel, level)
    context.set_parameter(zel.ProcessorParameter.Bypass, 1.0 if bypass else 0.0)
    delay = context.get_audio_delay()
    signal = np.zeros(AT + delay + tail, np.float32)
    signal[AT] = 1.0
    pattern = [50, 17, 2, 33, 1, 49, 32] if variable else [block]
    out, pos, i = [], 0, 0
    while pos + pattern[i % len(pattern)] <= signal.size:
        n = pattern[i % len(pattern)]
        out.append(processor.process(signal[pos:pos + n]))
        pos, i = pos + n, i + 1
    return delay, np.concatenate(out).astype(np.float64)


@pytest.mark.parametrize("rate", RATES)
@pytest.mark.parametrize("name, own, look, model_rate, fft, hop", [(c[0], *c[2:]) for c in CASES],
                         ids=[c[0] for c in CASES])
def test_impulse_lag_is_the_reported_delay(zel, delay_files, name, own, look, model_rate, fft, hop, rate):
    """The enhanced path's response W is taken at level 1 with blocks of one hop (no adapter
    latency); every other run gives e x W + (1 - e) x the delayed impulse, e the level (0 under
    bypass), W moved by the run's adapter latency. Up to the model's rate W is the impulse itself;
    above it the bins the model cannot carry are 0 and W is the impulse low-passed in place."""
    model = zel.Model.from_file(delay_files[name])
    t, h = fft * rate // model_rate, hop * rate // model_rate
    tail = 20 * h
    delay, wet = impulse(zel, model, rate, 1.0, False, h, False, tail, energy_vad=True)
    assert delay == t - h + max(own, look) * h
    # Without a configuration the processor runs at the model's rate, in blocks of its hop.
    assert zel.Processor(model).get_context().get_audio_delay() == fft - hop + max(own, look) * hop
    assert int(np.argmax(np.abs(wet))) == AT + delay
    if rate <= model_rate:
        # A FastEnhancer never passes the highest bin: the impulse loses 1/64 of itself.
        assert wet[AT + delay] == pytest.approx(1.0, abs=0.02)
        assert np.delete(np.abs(wet), AT + delay).max() < 0.02
    else:
        assert abs(wet[AT + delay]) > 0.2
    for level, bypass, block, variable in SETTINGS:
        what = f"level {level}, bypass {bypass}, block {block}{' variable' if variable else ''}"
        run_delay, out = impulse(zel, model, rate, level, bypass, block, variable, tail)
        latency = h - 1 if variable else h - np.gcd(block, h)
        assert run_delay == delay + latency, what
        assert int(np.argmax(np.abs(out))) == AT + run_delay, what
        e = 0.0 if bypass else level
        moved = np.zeros(out.size)
        n = min(out.size - latency, wet.size)
        moved[latency:latency + n] = wet[:n]
        expected = e * moved
        expected[AT + run_delay] += 1.0 - e
        np.testing.assert_allclose(out, expected, rtol=0, atol=1e-6, err_msg=what)


def run_model(zel, path, level, bypass, signal):
    processor = zel.Processor(zel.Model.from_file(path), zel.ProcessorConfig(16000, delay_models.HOP))
    context = processor.get_context()
    context.set_parameter(zel.ProcessorParameter.EnhancementLevel, level)
    context.set_parameter(zel.ProcessorParameter.Bypass, 1.0 if bypass else 0.0)
    hop = delay_models.HOP
    return np.concatenate([processor.process(signal[i:i + hop]) for i in range(0, signal.size, hop)])


@pytest.mark.parametrize("name, scale, gain", delay_models.MIX, ids=[m[0] for m in delay_models.MIX])
def test_gain_factor_times_level_blends_the_enhanced_hop(zel, delay_files, tmp_path, name, scale, gain):
    """The enhanced hop is scale x W (W: the output of delay_fe_own0_la0 at level 1), D the dry hop
    (its output under bypass): at level l the output is g l x scale x W + (1 - g l) x D."""
    path = str(tmp_path / f"{name}.zelmodel")
    dict((m[0], m[1]) for m in delay_models.mix_models())[name].write(path)
    i = np.arange(delay_models.HOP * 40, dtype=np.float32)
    signal = (0.8 * np.sin(0.37 * i) * np.cos(0.011 * i)).astype(np.float32)
    wet = run_model(zel, delay_files["fe_own0_la0"], 1.0, False, signal).astype(np.float64)
    dry = run_model(zel, delay_files["fe_own0_la0"], 1.0, True, signal).astype(np.float64)
    for level in (1.0, 0.4):
        e = gain * level
        out = run_model(zel, path, level, False, signal)
        np.testing.assert_allclose(out, e * scale * wet + (1 - e) * dry, rtol=0, atol=1e-6)
