"""The reported delay is the lag of the output through the module: an impulse through models whose
network returns exactly the frame it holds back (tests/processor/delay_models.py), as many hops as
the metadata's lookahead, fewer, or more (refused), at levels 1 and 0.5 and under bypass."""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "processor"))
import delay_models  # noqa: E402

CASES = delay_models.cases()
# (level, bypass, block, variable)
SETTINGS = [(1.0, False, 32, False), (0.5, False, 20, False), (0.5, False, 50, True), (1.0, True, 32, False),
            (0.5, True, 20, False)]


@pytest.fixture(scope="module")
def delay_files(tmp_path_factory):
    out = tmp_path_factory.mktemp("delay_models")
    paths = {}
    for name, model, _, _ in CASES:
        paths[name] = str(out / f"{name}.zelmodel")
        model.write(paths[name])
    return paths


def lag_of_impulse(zel, processor, delay, block, variable):
    at = 1001
    signal = np.zeros(at + delay + 20 * delay_models.HOP, np.float32)
    signal[at] = 1.0
    pattern = [50, 17, 2, 33, 1, 49, 32] if variable else [block]
    out, pos, i = [], 0, 0
    while pos + pattern[i % len(pattern)] <= signal.size:
        n = pattern[i % len(pattern)]
        out.append(processor.process(signal[pos:pos + n]))
        pos, i = pos + n, i + 1
    out = np.concatenate(out)
    peak = int(np.argmax(np.abs(out)))
    return peak - at, float(out[peak]), float(np.delete(np.abs(out), peak).max())


@pytest.mark.parametrize("name, own, accepted", [(c[0], c[2], c[3]) for c in CASES], ids=[c[0] for c in CASES])
def test_impulse_lag_is_the_reported_delay(zel, delay_files, name, own, accepted):
    model = zel.Model.from_file(delay_files[name])
    if not accepted:
        with pytest.raises(zel.ModelTypeUnsupportedError):
            zel.Processor(model)
        return
    for level, bypass, block, variable in SETTINGS:
        processor = zel.Processor(model, zel.ProcessorConfig(16000, block, variable))
        context = processor.get_context()
        context.set_parameter(zel.ProcessorParameter.EnhancementLevel, level)
        context.set_parameter(zel.ProcessorParameter.Bypass, 1.0 if bypass else 0.0)
        delay = context.get_audio_delay()
        lag, peak, rest = lag_of_impulse(zel, processor, delay, block, variable)
        what = f"level {level}, bypass {bypass}, block {block}{' variable' if variable else ''}"
        assert lag == delay, what
        # A FastEnhancer never passes the highest bin: the impulse loses 1/64 of itself.
        assert peak == pytest.approx(1.0, abs=0.02), what
        assert rest < 0.02, what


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
