"""The smooth mixer through the module, against a NumPy reference of its formulas. The models
(tests/processor/delay_models.py, smooth_*) enhance to 0.5 x W, W the enhanced hop of the unit
model, and report a fixed speech probability p; D is the input delayed by the reported delay.
With l the level, e = gain factor x l, A = l x maximum dry/wet, T = max(sqrt(l) x threshold
maximum, low clip): the smoothed blend is g x (A x 0.5 W + (1 - A) x D) with g = 1 - a^(n+1),
a = 0.01^(1/N), while p > T and 0 otherwise; the half mix e/2 x 0.5 W + (1 - e/2) x D; the
routing crossfades from the half mix to the smoothed blend over 30 ms once p stayed above its
threshold for more hops than its limit; skipping the post-processing gives e x 0.5 W + (1 - e) x D."""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "processor"))
import delay_models as dm  # noqa: E402

HOP = dm.HOP
ROUTING = "ZEL_DISABLE_SMART_MIXER_ROUTING"
SKIP = "ZEL_SKIP_MODEL_POSTPROCESSING"
GAINS = {name: (p, g) for name, p, g in dm.SMOOTH}


@pytest.fixture(scope="module")
def smooth_files(tmp_path_factory):
    out = tmp_path_factory.mktemp("smooth_models")
    paths = {}
    for name, model in dm.smooth_models():
        paths[name] = str(out / f"{name}.zelmodel")
        model.write(paths[name])
    return paths


@pytest.fixture(autouse=True)
def clean_switches(monkeypatch):
    monkeypatch.delenv(ROUTING, raising=False)
    monkeypatch.delenv(SKIP, raising=False)


def signal(hops):
    i = np.arange(HOP * hops, dtype=np.float32)
    return (0.8 * np.sin(0.37 * i) * np.cos(0.011 * i)).astype(np.float32)


def run(zel, path, level, x):
    processor = zel.Processor(zel.Model.from_file(path), zel.ProcessorConfig(dm.RATE, HOP))
    context = processor.get_context()
    context.set_parameter(zel.ProcessorParameter.EnhancementLevel, level)
    out = np.concatenate([processor.process(x[k:k + HOP]) for k in range(0, x.size, HOP)])
    return out, context.get_audio_delay()


@pytest.fixture(scope="module")
def unit(zel, smooth_files):
    """(input, W, D) with W the unit model's output at level 1 and D the input at the reported
    delay."""
    x = signal(70)
    w, delay = run(zel, smooth_files[dm.SMOOTH_UNIT], 1.0, x)
    assert delay > 0
    d = np.concatenate([np.zeros(delay, np.float32), x[:-delay]])
    # The STFT reconstructs the dry hop.
    np.testing.assert_allclose(w, d, rtol=0, atol=1e-5)
    return x, w.astype(np.float64), d.astype(np.float64), delay


def rise(n, length, lands):
    """1 - a^(n+1), a = 0.01^(1/length); 1 from sample length - 1 on when the countdown of
    `length` runs out within a hop; 1 at once for a length of 0."""
    if length == 0:
        return np.ones(n.shape)
    g = 1.0 - 0.01 ** ((n + 1) / length)
    return np.where((n + 1 >= length) & lands, 1.0, g)


def expected(mode, level, p, gain, w, d, low_clip=dm.LOW_CLIP, threshold_max=dm.THRESHOLD_MAX,
             max_dry_wet=dm.MAX_DRY_WET, smoothing=dm.SMOOTHING_TIME):
    wet = dm.SMOOTH_SCALE * w
    e = gain * level
    if mode == "plain":
        return e * wet + (1 - e) * d
    n = np.arange(w.size)
    length = round(smoothing * dm.RATE)
    speech = p > max(np.sqrt(level) * threshold_max, low_clip)
    a = level * max_dry_wet
    smooth = (rise(n, length, length <= HOP) if speech else 0.0) * (a * wet + (1 - a) * d)
    if mode == "no routing":
        return smooth
    half = e / 2 * wet + (1 - e / 2) * d
    start = dm.ROUTING_HOPS * HOP  # the hop whose count first exceeds the limit
    g = np.zeros(w.size)
    if p > dm.ROUTING_THRESHOLD:
        g[start:] = rise(n[start:] - start, round(0.03 * dm.RATE), True)
    return g * smooth + (1 - g) * half


def switch(monkeypatch, mode):
    if mode == "no routing":
        monkeypatch.setenv(ROUTING, "")
    elif mode == "plain":
        monkeypatch.setenv(SKIP, "")


# At level 0.4 the threshold is 0.379: 0.3 fails (a threshold of level x 0.6 would let it pass),
# 0.5 and 0.9 pass; at level 1 it is 0.6 and only 0.9 passes.
@pytest.mark.parametrize("mode", ["no routing", "routing", "plain"])
@pytest.mark.parametrize("level", [0.4, 1.0])
@pytest.mark.parametrize("name", [s[0] for s in dm.SMOOTH])
def test_output_follows_the_formulas(zel, smooth_files, unit, monkeypatch, mode, level, name):
    x, w, d, delay = unit
    switch(monkeypatch, mode)
    out, got_delay = run(zel, smooth_files[name], level, x)
    assert got_delay == delay
    p, gain = GAINS[name]
    np.testing.assert_allclose(out, expected(mode, level, p, gain, w, d), rtol=0, atol=1e-5)


# (variable, value, level, model, the record values the mixer is expected to use)
OVERRIDES = [
    ("ZEL_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP", "0.55", 0.4, "smooth_p0_5_gain1_25", dict(low_clip=0.55)),
    ("ZEL_SMOOTH_MIXER_VAD_THRESHOLD_MAX", "0.3", 1.0, "smooth_p0_5_gain1_25", dict(threshold_max=0.3)),
    ("ZEL_SMOOTH_MIXER_MAX_DRY_WET", "0.3", 0.4, "smooth_p0_9_gain0_5", dict(max_dry_wet=0.3)),
    ("ZEL_SMOOTH_MIXER_SMOOTHING_TIME", "0.001", 1.0, "smooth_p0_9_gain1_25", dict(smoothing=0.001)),
    ("ZEL_SMOOTH_MIXER_SMOOTHING_TIME", "0", 0.4, "smooth_p0_9_gain1_25", dict(smoothing=0.0)),
    # Values the mixer cannot use keep the model's.
    ("ZEL_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP", "1", 0.4, "smooth_p0_5_gain0_5", {}),
    ("ZEL_SMOOTH_MIXER_SMOOTHING_TIME", "-0.001", 1.0, "smooth_p0_9_gain0_5", {}),
    ("ZEL_SMOOTH_MIXER_MAX_DRY_WET", "nan", 1.0, "smooth_p0_9_gain0_5", {}),
]


@pytest.mark.parametrize("variable, value, level, name, record", OVERRIDES,
                         ids=[f"{o[0][18:]}={o[1]}" for o in OVERRIDES])
def test_overrides_at_initialisation(zel, smooth_files, unit, monkeypatch, variable, value, level, name,
                                     record):
    x, w, d, _ = unit
    monkeypatch.setenv(ROUTING, "0")  # present: the routing is off whatever the value
    monkeypatch.setenv(variable, value)
    out, _ = run(zel, smooth_files[name], level, x)
    p, gain = GAINS[name]
    np.testing.assert_allclose(out, expected("no routing", level, p, gain, w, d, **record), rtol=0, atol=1e-5)
