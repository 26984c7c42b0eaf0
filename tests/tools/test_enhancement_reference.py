"""Sanity of the NumPy references of the enhancement networks: block behaviour the networks
rely on, outputs an all-zero window implies, reset against a fresh run, shapes, the float32
drift the fixture tolerances rest on, and the generator's output."""

import json
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..")))

import zelwriter as z  # noqa: E402
from zelwriter import validator  # noqa: E402
from zelwriter import factories_enhancement as en  # noqa: E402
from reference import layers as L  # noqa: E402
from reference import gen_enhancement  # noqa: E402
from reference.dfn import DeepFilterNetRef, input_scale  # noqa: E402
from reference.runner import Runner, geometry  # noqa: E402

TINY = list(en.TINY)
ENHANCERS = [n for n in TINY if not n.startswith("dfn_vad")]


def frames(seed, bins, n, level=3.0):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((n, bins)) + 1j * rng.standard_normal((n, bins))) * level


def voiceprint_for(network, seed=5):
    if isinstance(network, z.DeepFilterNet) and network.config.speaker_fusion is not None:
        size = network.config.speaker_fusion.embedding_size
        return np.random.default_rng(seed).standard_normal((1, size)).astype(np.float32)
    return None


def run(runner, xs):
    outs, probs = [], []
    for x in xs:
        o, p = runner.process(x)
        outs.append(o)
        probs.append(p)
    return outs, probs


# --- blocks -------------------------------------------------------------------------------------


def test_gru_exponential_matches_exp_and_clamps():
    x = np.linspace(-80, 80, 20001)
    rel = np.abs(L.approx_exp(x) / np.exp(x) - 1)
    assert rel.max() < 5e-7
    assert L.approx_exp(np.array([-200.0]))[0] == L.approx_exp(np.array([-87.0]))[0]
    assert L.approx_exp(np.array([np.nan]))[0] == L.approx_exp(np.array([-87.0]))[0]
    f = np.float32
    assert L.gate_sigmoid(np.array([200], f))[0] == f(1.0)
    tiny = L.gate_sigmoid(np.array([-200], f))[0]
    assert 6.0e-39 < tiny < 6.1e-39  # 1 / (1 + E(88)), subnormal, not 0
    assert L.gate_tanh(np.array([np.nan], f))[0] == f(1.0)
    assert L.gate_sigmoid(np.array([np.nan], f))[0] == f(1.0)


def test_gru_state_carries_and_reset_reproduces_the_first_call():
    params = en.Weights(3).gru(4, 5, 2)
    gru = L.Gru(params, 4, 5, 2, np.float64)
    x = np.random.default_rng(0).standard_normal((2, 1, 4))
    both = gru(x)
    gru2 = L.Gru(params, 4, 5, 2, np.float64)
    first, second = gru2(x[:1]), gru2(x[1:])
    np.testing.assert_allclose(np.concatenate([first, second]), both, rtol=1e-12)
    assert not np.allclose(first, second)
    gru2.reset()
    np.testing.assert_allclose(gru2(x[:1]), first, rtol=1e-12)


@pytest.mark.parametrize("kernel,padding", [((3, 3), (1, 1)), ((1, 4), (1, 2)), ((2, 1), (0, 0))])
def test_conv_block_frequency_padding_keeps_the_size(kernel, padding):
    p = en.Weights(1).conv_norm_act(2, 3, kernel, separable=False)
    block = L.Conv2dNormAct(p, in_channels=2, out_channels=3, kernel=kernel, dt=np.float64,
                            activation=L.RELU)
    assert (block.fl, block.fr) == padding
    assert (block.tb, block.ta) == (kernel[0] - 1, 0)
    y = block(np.ones((1, 2, 1, 7)))
    assert y.shape == (1, 3, 1, 7)


def test_conv_block_causal_time_padding_sees_zeros_before():
    kernel = (3, 1)
    p = z.Conv2dNormActParams(conv=z.Conv2dParams(weight=np.ones((1, 3), np.float32)))
    block = L.Conv2dNormAct(p, in_channels=1, out_channels=1, kernel=kernel, dt=np.float64,
                            norm=False)
    x = np.arange(1.0, 5.0).reshape(1, 1, 4, 1)
    np.testing.assert_array_equal(block(x)[0, 0, :, 0], [1, 3, 6, 9])  # sums of frames t-2..t
    look = L.Conv2dNormAct(p, in_channels=1, out_channels=1, kernel=kernel, dt=np.float64,
                           norm=False, lookahead=2)
    np.testing.assert_array_equal(look(x)[0, 0, :, 0], [6, 9, 7, 4])  # frames t..t+2


def test_depthwise_block_reads_one_channel_per_output():
    w = np.zeros((4, 1), np.float32)
    w[:, 0] = [1, 2, 3, 4]  # 1x1 kernels, depth multiplier 2
    p = z.Conv2dNormActParams(conv=z.Conv2dParams(weight=w))
    block = L.Conv2dNormAct(p, in_channels=2, out_channels=4, kernel=(1, 1), dt=np.float64,
                            separable=True, norm=False)
    x = np.array([10.0, 100.0]).reshape(1, 2, 1, 1)
    np.testing.assert_array_equal(block(x).ravel(), [10, 20, 300, 400])


def test_grouped_linear_columns():
    params = en.Weights(2).grouped_linear(96, 48, 2)
    gl = L.GroupedLinear(params, 96, 48, 2, np.float64)
    x = np.zeros((1, 96))
    x[0, 50] = 1.0  # group 1 only
    y = gl(x)
    np.testing.assert_array_equal(y[0, :24], np.asarray(params.group_layers[0].bias, np.float64))
    assert not np.allclose(y[0, 24:], np.asarray(params.group_layers[1].bias, np.float64))


def test_erb_features_of_silence_and_complex_filter():
    fb = np.full((5, 2), 0.5)
    feats = L.erb_features(np.zeros((1, 2, 5, 3)), fb)
    assert feats.shape == (1, 1, 3, 2)
    np.testing.assert_allclose(feats, -2.5)
    spec = np.random.default_rng(0).standard_normal((1, 2, 4, 1))
    one = np.zeros((1, 2, 4, 1))
    one[:, 0] = 1
    np.testing.assert_array_equal(L.complex_filter(spec, one), spec)
    i = np.zeros((1, 2, 4, 1))
    i[:, 1] = 1
    np.testing.assert_array_equal(L.complex_filter(spec, i)[:, 0], -spec[:, 1])
    np.testing.assert_array_equal(L.complex_filter(spec, i)[:, 1], spec[:, 0])


def test_pixel_shuffle_places_channel_groups_side_by_side():
    y = np.arange(2 * 3 * 1 * 4, dtype=float).reshape(1, 6, 1, 4)  # r = 2, 3 channels out
    out = L.pixel_shuffle(y, 3, 2)
    assert out.shape == (1, 3, 1, 8)
    for c in range(3):
        for f in range(4):
            for j in range(2):
                assert out[0, c, 0, 2 * f + j] == y[0, j * 3 + c, 0, f]


def test_input_scale():
    assert input_scale(960, 480) == pytest.approx(960 / 921600, rel=1e-7)


# --- networks -----------------------------------------------------------------------------------


@pytest.mark.parametrize("name", TINY)
def test_all_zero_window_gives_the_implied_output(name):
    net = en.build(name)
    runner = Runner(net, voiceprint=voiceprint_for(net))
    bins, k = geometry(net)
    silent = np.zeros(bins, complex)
    out, prob = runner.process(silent)
    if out is not None:
        assert out.shape == (bins,)
        assert np.all(out == 0)
    if prob is not None:
        assert 0 < prob < 1
    # With recurrent state that is no longer zero, a window of zeros still gives zeros.
    run(runner, frames(1, bins, 5))
    outs, _ = run(runner, [silent] * k)
    if outs[-1] is not None:
        assert np.all(outs[-1] == 0)


@pytest.mark.parametrize("name", TINY)
def test_reset_reproduces_a_fresh_run(name):
    net = en.build(name)
    bins, _ = geometry(net)
    vp = voiceprint_for(net)
    used = Runner(net, voiceprint=vp)
    run(used, frames(2, bins, 7))
    used.reset()
    fresh = Runner(net, voiceprint=vp)
    xs = frames(3, bins, 6)
    a_out, a_prob = run(used, xs)
    b_out, b_prob = run(fresh, xs)
    for a, b in zip(a_out, b_out):
        if a is not None:
            np.testing.assert_array_equal(a, b)
    assert a_prob == b_prob


@pytest.mark.parametrize("name", TINY)
def test_state_carries_over(name):
    net = en.build(name)
    bins, k = geometry(net)
    x = frames(4, bins, 1)[0]
    runner = Runner(net, voiceprint=voiceprint_for(net))
    first = runner.process(x)
    run(runner, frames(5, bins, 3))
    runner.history[...] = 0  # same window as the first call, recurrent state kept
    again = runner.process(x)
    differs = (first[0] is not None and not np.allclose(first[0], again[0])) or \
              (first[1] is not None and first[1] != again[1])
    blocks = getattr(net, "rnn_former_blocks", 1)
    assert differs == (blocks > 0)


@pytest.mark.parametrize("name", ENHANCERS)
def test_float32_run_stays_close(name):
    net = en.build(name)
    bins, _ = geometry(net)
    vp = voiceprint_for(net)
    xs = frames(6, bins, 12)
    a, _ = run(Runner(net, np.float64, vp), xs)
    b, _ = run(Runner(net, np.float32, vp), xs.astype(np.complex64))
    a, b = np.array(a), np.array(b)
    assert np.max(np.abs(a - b)) <= 1e-5 * np.max(np.abs(a))


@pytest.mark.parametrize("name", [n for n in ENHANCERS if n.startswith("fe_")])
def test_fast_enhancer_highest_bin_is_zero(name):
    net = en.build(name)
    bins, _ = geometry(net)
    outs, _ = run(Runner(net), frames(7, bins, 4))
    assert all(o[-1] == 0 for o in outs)
    assert all(np.any(o[:-1] != 0) for o in outs)


def test_deep_filter_net_with_unit_mask_keeps_the_high_bins():
    net = en.build("dfn_tiny")
    runner = Runner(net)
    ref = runner.net
    ref.mask_conv = lambda x: np.ones((1, 1, 1, ref.erb_bands))
    xs = frames(8, runner.bins, 4)
    outs, _ = run(runner, xs)
    target = ref.target  # frame of the window that is enhanced
    expected_high = xs[len(xs) - 1 - (ref.df_order - 1 - target)][ref.df_bins:]
    np.testing.assert_allclose(outs[-1][ref.df_bins:], expected_high, rtol=1e-12)


def test_deep_filter_net_mask_floor():
    net = en.build("dfn_tiny")
    runner = Runner(net)
    ref = runner.net
    ref.mask_conv = lambda x: np.full((1, 1, 1, ref.erb_bands), -3.0)
    xs = frames(9, runner.bins, 4)
    outs, _ = run(runner, xs)
    target_frame = xs[len(xs) - 1 - (ref.df_order - 1 - ref.target)]
    np.testing.assert_allclose(outs[-1][ref.df_bins:], 1e-4 * target_frame[ref.df_bins:], rtol=1e-10)


def test_voiceprint_conditions_only_the_decoders():
    net = en.build("dfn_tiny_film_default_hidden")
    bins, _ = geometry(net)
    xs = frames(10, bins, 5)
    with_vp = run(Runner(net, voiceprint=voiceprint_for(net)), xs)
    without = run(Runner(net), xs)
    assert not np.allclose(with_vp[0][-1], without[0][-1])
    assert with_vp[1] == without[1]  # the speech head sees the embedding before conditioning
    # A voiceprint given to a network without conditioning weights is ignored.
    plain = en.build("dfn_tiny")
    a = run(Runner(plain, voiceprint=np.ones((1, 4), np.float32)), xs[:, :geometry(plain)[0]])
    b = run(Runner(plain), xs[:, :geometry(plain)[0]])
    np.testing.assert_array_equal(a[0][-1], b[0][-1])


@pytest.mark.parametrize("activation,ok", [(z.Activation.Tanh, True), (z.Activation.Linear, True),
                                           (z.Activation.ReLU, False), (z.Activation.Sigmoid, False)])
def test_filter_activations(activation, ok):
    net = en.build("dfn_tiny", filter_activation=activation)
    runner = Runner(net)
    x = frames(11, runner.bins, 1)[0]
    if ok:
        runner.process(x)
    else:
        with pytest.raises(ValueError, match="Unsupported activation"):
            runner.process(x)


def test_refused_constructions():
    with pytest.raises(ValueError, match="Transposed"):
        DeepFilterNetRef(en.build("dfn_tiny", upsample=z.UpsampleConv.Transposed))
    net = en.build("dfn_tiny", mask_activation=z.Activation.LeakyReLU)
    with pytest.raises(ValueError, match="LeakyReLU"):
        DeepFilterNetRef(net)
    head = z.SpeechHeadConfig(spare_size=0, channels=2, kernel=(1, 3), blocks=0, lookahead=0)
    net = en.build("dfn_tiny", vad=head)
    net.params.vad_decoder = None
    with pytest.raises(ValueError, match="Expected VAD decoder params"):
        DeepFilterNetRef(net)


def test_runner_history_shift():
    net = en.build("fe_tiny_partial_decoder")  # 4 frames
    runner = Runner(net)
    xs = frames(12, runner.bins, 3)
    run(runner, xs)
    np.testing.assert_array_equal(runner.history[0, 0, 2], [0, xs[0][2].real, xs[1][2].real, xs[2][2].real])
    np.testing.assert_array_equal(runner.history[0, 1, 2], [0, xs[0][2].imag, xs[1][2].imag, xs[2][2].imag])


def test_reference_sizes_run_one_hop():
    for name in ("DFN-48k", "FE-16k"):
        net = en.build(name)
        runner = Runner(net)
        out, _ = runner.process(frames(13, runner.bins, 1)[0])
        assert out.shape == (runner.bins,) and np.all(np.isfinite(out))


# --- generator ----------------------------------------------------------------------------------


def test_generator_writes_what_its_index_lists(tmp_path):
    index = gen_enhancement.generate(str(tmp_path), hops=26)
    on_disk = json.loads((tmp_path / "index.json").read_text())
    assert on_disk == json.loads(json.dumps(index))
    assert {c["name"] for c in index["configs"]} == set(en.TINY)
    table = np.load(tmp_path / index["gru_exponential"]["file"])
    assert table.dtype == np.float32 and table.shape[1] == 4
    finite = np.isfinite(table[:, 0]) & (np.abs(table[:, 0]) <= 80)
    np.testing.assert_allclose(table[finite, 1], np.exp(table[finite, 0].astype(float)), rtol=1e-6)
    np.testing.assert_allclose(table[finite, 3], np.tanh(table[finite, 0].astype(float)), atol=1e-6)
    for c in index["configs"]:
        model = (tmp_path / c["model"]).read_bytes()
        got = validator.read(model)
        assert got["id"] == c["name"]
        x = np.load(tmp_path / c["input"])
        assert x.dtype == np.float32 and x.shape == (26, c["bins"], 2)
        if c["expected_frame"]:
            e = np.load(tmp_path / c["expected_frame"])
            assert e.dtype == np.float64 and e.shape == (26, c["bins"], 2)
            assert np.all(e[:3] == 0)  # a fresh network on an all-zero window
            assert c["f32_drift"]["frame"] < index["tolerance"]["frame_rtol"] / 10
        if c["expected_probability"]:
            p = np.load(tmp_path / c["expected_probability"])
            assert p.shape == (26,) and np.all((p > 0) & (p < 1))
        assert (c["network"] == "DfnVad") == (c["expected_frame"] is None)
        assert c["trace"]["hop"] == gen_enhancement.TRACE_HOP
        for t in c["trace"]["tensors"].values():
            assert np.load(tmp_path / t).dtype == np.float64
        if c["voiceprint"]:
            assert c["metadata_kind"] == "TseEnhancement"
            assert np.load(tmp_path / c["voiceprint"]["file"]).shape[0] == 1


# --- cross-checks of the reference against plainer forms ----------------------------------------


def naive_conv(x, w, bias, groups, kt, kf, stride, dilation):
    b, c, t, f = x.shape
    o = w.shape[0]
    cg, og = c // groups, o // groups
    t_out = t - kt + 1
    f_out = (f - dilation * (kf - 1) - 1) // stride + 1
    out = np.zeros((b, o, t_out, f_out))
    for n in range(b):
        for oc in range(o):
            g = oc // og
            for ty in range(t_out):
                for fx in range(f_out):
                    s = 0.0
                    for ci in range(cg):
                        for ky in range(kt):
                            for kx in range(kf):
                                s += (w[oc, (ci * kt + ky) * kf + kx]
                                      * x[n, g * cg + ci, ty + ky, fx * stride + kx * dilation])
                    out[n, oc, ty, fx] = s + (bias[oc] if bias is not None else 0.0)
    return out


@pytest.mark.parametrize("c,o,groups,kt,kf,stride,dilation", [
    (2, 3, 1, 2, 3, 1, 1), (4, 6, 2, 1, 3, 2, 1), (3, 6, 3, 3, 2, 1, 2), (5, 5, 5, 1, 1, 3, 1),
])
def test_conv2d_matches_the_plain_sum(c, o, groups, kt, kf, stride, dilation):
    rng = np.random.default_rng(c * 10 + o)
    x = rng.standard_normal((2, c, 4, 9))
    w = rng.standard_normal((o, (c // groups) * kt * kf))
    bias = rng.standard_normal(o)
    np.testing.assert_allclose(L.conv2d(x, w, bias, groups, (kt, kf), stride, dilation),
                               naive_conv(x, w, bias, groups, kt, kf, stride, dilation), rtol=1e-12)


def test_gru_cell_matches_the_textbook_cell():
    rng = np.random.default_rng(4)
    params = en.Weights(4).gru(3, 5, 1)
    gru = L.Gru(params, 3, 5, 1, np.float64)
    x = rng.standard_normal((1, 2, 3))
    h = gru(x)[0]
    p = params.layers[0]
    w_ih, w_hh = p.w_ih.astype(float), p.w_hh.astype(float)
    b_ih, b_hh = p.b_ih.astype(float), p.b_hh.astype(float)
    sig = lambda a: 1 / (1 + np.exp(-a))  # noqa: E731
    gi, gh = x[0] @ w_ih + b_ih, np.zeros((2, 5)) @ w_hh + b_hh
    r, zz = sig(gi[:, :5] + gh[:, :5]), sig(gi[:, 5:10] + gh[:, 5:10])
    n = np.tanh(gi[:, 10:] + r * gh[:, 10:])
    np.testing.assert_allclose(h, (1 - zz) * n + zz * 0.0, rtol=2e-6, atol=1e-7)


def test_encoder_shapes_of_the_documented_example():
    net = en.deep_filter_net(erb_bands=32, conv_channels=16, df_bins=96, hidden_size=64,
                             linear_groups=1, input_kernel=(3, 3), conv_kernel=(1, 3))
    ref = DeepFilterNetRef(net)
    assert (ref.window_start, ref.window_end, ref.target) == (2, 5, 2)
    x = np.random.default_rng(0).standard_normal((1, 2, 481, 5))
    band = L.erb_features(x[..., 2:5], ref.filterbank)
    spec = x[..., 2:5].transpose(0, 1, 3, 2)[..., :96]
    e0, e1, e2, e3, emb, c0 = ref.encoder(band, spec)
    assert [t.shape for t in (e0, e1, e2, e3, emb, c0)] == [
        (1, 16, 1, 32), (1, 16, 1, 16), (1, 16, 1, 8), (1, 16, 1, 8), (1, 1, 64), (1, 16, 1, 96)]
    assert ref.encoder.projection.layers[0].w.shape == (768, 128)
    assert ref.encoder.gru.input_layer.layers[0].w.shape == (256, 64)


def test_window_geometry_without_feature_lookahead():
    ref = DeepFilterNetRef(en.deep_filter_net(feature_lookahead=0))
    assert (ref.window_start, ref.window_end, ref.target) == (0, 3, 2)
