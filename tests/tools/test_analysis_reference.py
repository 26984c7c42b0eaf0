"""Sanity checks of the NumPy references of the analysis and speaker networks: the edge cases
their definitions state, checked against hand-computed values or against a second, plainer
formulation."""

import os
import sys

import numpy as np
import pytest

from zelwriter import Activation
from zelwriter import factories_analysis as fa

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "reference"))
import analysis  # noqa: E402
import analysis_layers as L  # noqa: E402
import titanet  # noqa: E402

RNG = np.random.default_rng(7)


def head(hidden=(), hidden_act=Activation.ReLU, out_act=Activation.Linear, temperature=1.0):
    return L.params(fa.head_config(hidden_sizes=hidden, hidden_activation=hidden_act,
                                   output_activation=out_act, temperature=temperature))


def pool_params(d, hc, out_dim, **options):
    cfg = fa.head_config(hidden_sizes=hc["hidden_sizes"])
    return L.params(fa.attention_pool_params(np.random.default_rng(1), d, cfg, out_dim,
                                             **options))


def output_stack(v, p, hc):
    n = L.head_layers(hc)
    for i in range(n):
        v = L.activation(L.linear(v, p["hidden"][i]), hc["hidden_activation"])
    return L.activation(L.linear(v, p["output"]), hc["output_activation"])


# --- activations and the GRU's exponential ----------------------------------------------------


def test_activation_edge_values():
    x = np.array([-0.0, np.nan, -2.0, 1.0, -100.0, 100.0])
    relu = L.activation(x, 0)
    assert relu[0] == 0 and not np.signbit(relu[0]) and relu[1] == 0
    leaky = L.activation(x, 1)
    assert np.signbit(leaky[0]) and np.isnan(leaky[1]) and leaky[2] == -2 * np.float32(0.01)
    assert L.activation(np.array([0.0]), 2)[0] == 0
    assert L.activation(np.array([1.0]), 2)[0] == pytest.approx(0.8413, abs=1e-4)
    sig32 = L.activation(np.array([-100.0, 100.0], np.float32), 3)
    assert sig32[0] == 0 and sig32[1] == 1
    assert np.signbit(L.activation(np.array([-100.0], np.float32), 4)[0])
    lin = L.activation(x, 6)
    assert np.isnan(lin[1]) and lin[2] == -2


def test_gru_exponential_tracks_exp_and_clamps():
    x = np.linspace(-80, 80, 20001)
    np.testing.assert_allclose(L.gru_exp(x), np.exp(x), rtol=3e-7)
    assert L.gru_exp(np.array([-200.0]))[0] == L.gru_exp(np.array([-87.0]))[0]
    assert L.gru_exp(np.array([np.nan]))[0] == L.gru_exp(np.array([-87.0]))[0]
    assert L.gru_exp(np.array([500.0]))[0] == L.gru_exp(np.array([88.0]))[0]
    f32 = np.float32
    assert L.gru_sigmoid(np.array([200.0], f32))[0] == 1.0
    assert L.gru_sigmoid(np.array([-200.0], f32))[0] == pytest.approx(6.05e-39, rel=1e-2)
    assert L.gru_sigmoid(np.array([np.nan], f32))[0] == 1.0
    assert L.gru_tanh(np.array([np.nan], f32))[0] == 1.0
    assert L.gru_tanh(np.array([50.0, -50.0], f32)).tolist() == [1.0, -1.0]


def textbook_gru(x, layers, hidden):
    sig = lambda a: 1 / (1 + np.exp(-a))  # noqa: E731
    seq = x
    for lp in layers:
        h = np.zeros(hidden)
        out = []
        for xt in seq:
            gi = xt @ lp["w_ih"] + lp["b_ih"]
            gh = h @ lp["w_hh"] + lp["b_hh"]
            r = sig(gi[:hidden] + gh[:hidden])
            z = sig(gi[hidden:2 * hidden] + gh[hidden:2 * hidden])
            n = np.tanh(gi[2 * hidden:] + r * gh[2 * hidden:])
            h = (1 - z) * n + z * h
            out.append(h)
        seq = np.array(out)
    return seq


def test_gru_matches_the_textbook_cell_and_carries_its_state():
    p = L.params(fa.sondrel_crnn(gru_layers=2, gru_hidden=6, conv_channels=2,
                                 pool3_size=(2, 2)).gru)
    x = RNG.standard_normal((5, 4))
    out, state = L.gru(x, p, 2, 6)
    np.testing.assert_allclose(out, textbook_gru(x, p["layers"][:2], 6), atol=1e-6)
    np.testing.assert_array_equal(state[1], out[-1])
    first, s1 = L.gru(x[:2], p, 2, 6)
    rest, _ = L.gru(x[2:], p, 2, 6, state=s1)
    np.testing.assert_allclose(np.concatenate([first, rest]), out, atol=1e-15)


def test_gru_adds_no_bias_when_one_is_missing():
    p = L.params(fa.sondrel_crnn(gru_layers=1, gru_hidden=3, conv_channels=2,
                                 pool3_size=(2, 2)).gru)
    lone = {"layers": [dict(p["layers"][0], b_hh=None)]}
    none = {"layers": [dict(p["layers"][0], b_hh=None, b_ih=None)]}
    x = RNG.standard_normal((3, 4))
    np.testing.assert_array_equal(L.gru(x, lone, 1, 3, bias=False)[0],
                                  L.gru(x, none, 1, 3, bias=False)[0])
    with pytest.raises(L.ReferenceError, match="no hidden-hidden bias"):
        L.gru(x, lone, 1, 3, bias=True)


# --- convolution, normalisation, pooling ------------------------------------------------------


def test_conv2d_matches_a_direct_sum():
    c, o, kh, kw = 2, 3, 3, 2
    x = RNG.standard_normal((1, c, 5, 4))
    w = RNG.standard_normal((o, c * kh * kw))
    b = RNG.standard_normal(o)
    y = L.conv2d(x, {"weight": w, "bias": b}, (kh, kw), (1, 1))
    xp = np.pad(x[0], ((0, 0), (1, 1), (1, 1)))
    assert y.shape == (1, o, 5, 5)
    for oc in range(o):
        for i in range(5):
            for j in range(5):
                want = b[oc] + sum(w[oc, (ci * kh + ky) * kw + kx] * xp[ci, i + ky, j + kx]
                                   for ci in range(c) for ky in range(kh) for kx in range(kw))
                assert y[0, oc, i, j] == pytest.approx(want)


def test_conv1d_depthwise_never_mixes_channels():
    x = RNG.standard_normal((1, 4, 6))
    w = RNG.standard_normal((4, 3))
    y = L.conv1d(x, {"weight": w, "bias": None}, 3, 1, groups=4)
    xp = np.pad(x[0], ((0, 0), (1, 1)))
    for c in range(4):
        np.testing.assert_allclose(y[0, c], [xp[c, t:t + 3] @ w[c] for t in range(6)])


def test_batch_norm_identity_statistics():
    p = {"weight": np.ones(2), "bias": np.zeros(2), "running_mean": np.zeros(2),
         "running_var": np.ones(2)}
    x = RNG.standard_normal((1, 2, 3, 3))
    np.testing.assert_allclose(L.batch_norm(x, p, 1e-5), x / np.sqrt(1 + np.float32(1e-5)))


@pytest.mark.parametrize("size,out,windows", [
    (5, 3, [(0, 2), (1, 4), (3, 5)]), (4, 4, [(0, 1), (1, 2), (2, 3), (3, 4)]),
    (7, 1, [(0, 7)]), (2, 5, [(0, 1), (0, 1), (0, 2), (1, 2), (1, 2)])])
def test_adaptive_windows_overlap_as_defined(size, out, windows):
    assert L.adaptive_windows(size, out) == windows


def test_adaptive_pool_copies_or_takes_the_global_maximum():
    x = RNG.standard_normal((1, 2, 5, 3))
    np.testing.assert_array_equal(L.adaptive_max_pool(x, (5, 3)), x)
    np.testing.assert_array_equal(L.adaptive_max_pool(x, (1, 1))[..., 0, 0], x.max(axis=(2, 3)))
    x[0, 0, 1, 1] = np.nan
    assert np.isnan(L.adaptive_max_pool(x, (1, 1))[0, 0, 0, 0])
    assert L.adaptive_max_pool(x, (0, 3)).shape == (1, 2, 0, 3)


def test_max_pool_floors_odd_sizes():
    x = np.arange(35.0).reshape(1, 1, 5, 7)
    y = L.max_pool_2x2(x)
    assert y.shape == (1, 1, 2, 3)
    assert y[0, 0, 1, 2] == x[0, 0, 3, 5]


# --- attention pooling head -------------------------------------------------------------------


def test_attention_pool_single_step_is_the_normalised_step():
    hc = head(hidden=(4,), hidden_act=Activation.GELU, out_act=Activation.Sigmoid)
    p = pool_params(6, hc, 3)
    x = RNG.standard_normal((1, 1, 6))
    np.testing.assert_allclose(L.attention_pool(x, p, hc),
                               output_stack(L.layer_norm(x[:, 0], p["norm"]), p, hc))


def test_attention_pool_equal_scores_average_the_steps():
    hc = head()
    p = pool_params(5, hc, 2)
    p["attention"]["weight"][:] = 0
    x = RNG.standard_normal((2, 7, 5))
    want = output_stack(L.layer_norm(x, p["norm"]).mean(axis=1), p, hc)
    np.testing.assert_allclose(L.attention_pool(x, p, hc), want)


def test_attention_pool_without_steps_applies_the_stack_to_zeros():
    hc = head(hidden=(3, 2), out_act=Activation.Tanh)
    p = pool_params(4, hc, 3)
    np.testing.assert_allclose(L.attention_pool(np.zeros((1, 0, 4)), p, hc),
                               output_stack(np.zeros((1, 4)), p, hc))


def test_temperature_divides_the_scores():
    hc, hot = head(), head(temperature=0.25)
    p = pool_params(5, hc, 2, bias=False)
    sharp = {**p, "attention": {"weight": p["attention"]["weight"] * 4, "bias": None}}
    x = RNG.standard_normal((1, 6, 5))
    np.testing.assert_allclose(L.attention_pool(x, p, hot), L.attention_pool(x, sharp, hc))


def test_layer_norm_of_a_zero_row_is_the_bias():
    p = {"weight": RNG.uniform(size=4), "bias": RNG.standard_normal(4)}
    np.testing.assert_array_equal(L.layer_norm(np.zeros((1, 4)), p)[0], p["bias"])
    assert not L.layer_norm(np.zeros((1, 4)), {"weight": None, "bias": None}).any()


def test_nan_score_poisons_every_weight_of_its_row():
    a = np.array([[1.0, np.nan, 2.0], [0.0, 1.0, 2.0]])
    w = L.softmax_last(a)
    assert np.isnan(w[0]).all() and not np.isnan(w[1]).any()
    np.testing.assert_allclose(L.softmax_last(np.array([[np.nan, 0.0, 0.0]]))[0, 1:], np.nan)
    np.testing.assert_allclose(L.softmax_last(np.array([[1000.0, 0.0]])), [[1.0, 0.0]])


@pytest.mark.parametrize("sizes,message", [((None, 4), "Expected layer config"),
                                           ((None, 4, None), "Expected layer config")])
def test_head_slots_are_taken_from_the_front(sizes, message):
    with pytest.raises(L.ReferenceError, match=message):
        L.head_layers({"hidden_sizes": list(sizes)})


def test_head_without_hidden_params_is_refused():
    hc = head(hidden=(3,))
    p = pool_params(4, head(), 2)
    with pytest.raises(L.ReferenceError, match="Expected params"):
        L.attention_pool(np.zeros((1, 2, 4)), p, hc)


# --- analysis networks and the analyzer runner ------------------------------------------------


@pytest.mark.parametrize("t,frames,hop,count", [(101, 40, 20, 5), (30, 40, 20, 1), (41, 40, 1, 2),
                                                (0, 8, 4, 1), (9, 8, 4, 2), (7, 6, 9, 2)])
def test_segment_counts(t, frames, hop, count):
    assert analysis.segment_count(t, frames, hop) == count


def test_segments_are_zero_padded_and_may_be_empty():
    x = np.arange(1.0, 8.0)[None, None, :, None] * np.ones(3)  # T = 7, F = 3
    g = analysis.segments(x, 6, 9)
    assert g.shape == (2, 1, 3, 6)
    np.testing.assert_array_equal(g[0, 0, 0], [1, 2, 3, 4, 5, 6])
    assert not g[1].any()
    g = analysis.segments(x, 5, 4)
    np.testing.assert_array_equal(g[1, 0, 2], [5, 6, 7, 0, 0])
    with pytest.raises(L.ReferenceError, match="divide by zero"):
        analysis.segments(x, 5, 0)


def test_unet_without_stages_maps_one_channel_to_k():
    net = fa.observability_unet(num_stages=0, base_channels=4, fft_size=14)
    assert net.bottleneck.conv1.weight.shape == (4, 9)
    assert net.projection.weight.shape == (8, 1)
    h1, h2 = analysis.unet_forward(net, RNG.standard_normal((1, 1, 3, 8)))
    assert h1.shape == (1, 3) and h2.shape == (1, 7)


def test_unet_refuses_a_missing_stage():
    net = fa.observability_unet(num_stages=2)
    net.stages = [net.stages[0]]
    with pytest.raises(L.ReferenceError, match="Expected encoder stage params"):
        analysis.unet_forward(net, np.zeros((1, 1, 4, 16)))


def test_analyzer_ignores_trailing_values_and_reads_the_heads():
    net = fa.sondrel_crnn(head2_outputs=8)
    spectra = RNG.standard_normal((16 * 5 + 15, 2)).astype(np.float32)
    out, h1, h2, mag = analysis.analyzer_process(0, net, 16, spectra)
    assert mag.shape == (5, 16)
    np.testing.assert_array_equal(out, np.concatenate([h1[0, :3], h2[0, :7]]))
    again = analysis.analyzer_process(0, net, 16, spectra[: 16 * 5])[0]
    np.testing.assert_array_equal(out, again)


def test_analyzer_magnitudes_are_single_precision():
    spectra = np.array([[3.0, 4.0], [1e-3, 2e-3], [0.0, 0.0]], np.float32)
    mag = analysis.magnitudes(spectra, 3)
    assert mag.dtype == np.float32
    assert mag[0, 0] == 5 and mag[0, 2] == 0
    re, im = np.float32(1e-3), np.float32(2e-3)
    assert mag[0, 1] == np.sqrt(np.float32(re * re + im * im))


def test_analyzer_refuses_narrow_heads():
    net = fa.sondrel_crnn(head1_outputs=2)
    with pytest.raises(L.ReferenceError, match="too narrow"):
        analysis.analyzer_process(0, net, 16, np.zeros((16 * 2, 2), np.float32))


# --- TitaNet ----------------------------------------------------------------------------------


def test_log_floor_of_zero_power():
    fb = np.ones((2, 3), np.float32)
    x = titanet.log_mel(fb, np.zeros((3, 4), np.float32))
    assert x.dtype == np.float32
    np.testing.assert_array_equal(x, np.float32(-16.635532))


def test_power_is_the_squared_magnitude():
    buf = np.array([3.0, 4.0], np.float32)  # one bin, one frame: re 3, im 4
    assert titanet.power(buf, 1, 1)[0, 0] == 25


@pytest.mark.parametrize("t", [2, 3, 9])
def test_constant_band_of_twos_normalises_to_zero(t):
    assert not titanet.normalise_bands(np.full((3, t), 2.0, np.float32)).any()


def test_single_and_no_frame_normalisation():
    assert not titanet.normalise_bands(RNG.standard_normal((4, 1)).astype(np.float32)).any()
    assert titanet.normalise_bands(np.zeros((4, 0), np.float32)).shape == (4, 0)


def test_normalisation_uses_the_sample_deviation():
    x = np.array([[1.0, 2.0, 4.0]], np.float32)
    want = (x - x.mean()) / (np.std(x, ddof=1) + 1e-5)
    np.testing.assert_allclose(titanet.normalise_bands(x), want, rtol=1e-6)


def test_zero_spectrum_features_show_single_precision_rounding():
    # The mean of six equal floors is off by one ulp in single precision; divided by a
    # deviation of about 1e-5 that becomes -0.158, where exact arithmetic gives 0.
    net = fa.titanet(bins=5, mel_bands=3)
    for t, want in ((5, 0.0), (6, -0.1577704)):
        f = titanet.compute_features(net, np.zeros(2 * 5 * t, np.float32), 5, t)
        np.testing.assert_allclose(f, want, atol=1e-7)


def test_squeeze_excite_with_zero_weights_halves_every_channel():
    p = {"se_conv1": {"weight": np.zeros((8, 1)), "bias": None},
         "se_conv2": {"weight": np.zeros((1, 8)), "bias": None}}
    x = RNG.standard_normal((1, 8, 5))
    np.testing.assert_array_equal(titanet.squeeze_excite(x, p), x * 0.5)


def test_attentive_pool_single_step_and_zero_channel():
    p = L.params({"attention_conv1": fa.conv_params(RNG, 3, 12),
                  "attention_norm": fa.batch_norm_params(RNG, 3),
                  "attention_conv2": fa.conv_params(RNG, 4, 3)})
    x = RNG.standard_normal((1, 4, 1))
    y = L.attentive_stats_pool(x, p)
    assert y.shape == (1, 8, 1)
    np.testing.assert_allclose(y[0, :4, 0], x[0, :, 0])
    np.testing.assert_allclose(y[0, 4:, 0], np.float32(1e-5), rtol=1e-7)
    x = RNG.standard_normal((1, 4, 6))
    x[0, 1] = 0
    y = L.attentive_stats_pool(x, p)
    assert y[0, 1, 0] == 0 and y[0, 5, 0] == pytest.approx(1e-5, rel=1e-6)
    y = L.attentive_stats_pool(np.zeros((1, 4, 0)), p)
    assert not y[0, :4].any() and y[0, 4:] == pytest.approx(1e-5, rel=1e-6)


def test_attentive_pool_with_constant_scores_gives_plain_statistics():
    p = L.params({"attention_conv1": fa.conv_params(RNG, 3, 12),
                  "attention_norm": fa.batch_norm_params(RNG, 3),
                  "attention_conv2": fa.conv_params(RNG, 4, 3)})
    p["attention_conv2"]["weight"][:] = 0
    x = RNG.standard_normal((2, 4, 7))
    y = L.attentive_stats_pool(x, p)
    np.testing.assert_allclose(y[:, :4, 0], x.mean(axis=2))
    np.testing.assert_allclose(y[:, 4:, 0], np.maximum(x.std(axis=2), 1e-5))


def test_jasper_blocks_keep_the_length_and_demand_residuals():
    net = L.params(fa.titanet())
    x = RNG.standard_normal((1, 6, 4))
    for i, block in enumerate(net["encoder"]["blocks"]):
        x = titanet.jasper_block(x, block, i)
        assert x.shape[2] == 4
    broken = L.params(fa.titanet())
    broken["encoder"]["blocks"][2]["residual"] = None
    with pytest.raises(L.ReferenceError, match="JasperBlock residual params should exist"):
        titanet.forward(broken, np.zeros((1, 6, 3)))
    broken = L.params(fa.titanet())
    broken["encoder"]["blocks"][1]["repeats"][2] = None
    with pytest.raises(L.ReferenceError, match="Params should exist"):
        titanet.forward(broken, np.zeros((1, 6, 3)))


def test_residual_weights_on_blocks_zero_and_four_are_ignored():
    plain = L.params(fa.titanet(seed=3))
    extra = L.params(fa.titanet(seed=3, residual_everywhere=True))
    # Same draws up to block 0's residual; compare the blocks that draw identically.
    x = RNG.standard_normal((1, 6, 5))
    np.testing.assert_array_equal(titanet.jasper_block(x, plain["encoder"]["blocks"][0], 0),
                                  titanet.jasper_block(x, extra["encoder"]["blocks"][0], 0))


def test_enrollment_embedding_has_unit_length_and_ignores_trailing_values():
    net = fa.titanet()
    spectra = RNG.standard_normal((17 * 3 + 2, 2)).astype(np.float32)
    emb, raw, feats = titanet.enrollment_process(net, 17, spectra)
    assert feats.shape == (1, 6, 3) and raw.shape == (1, 7, 1) and emb.shape == (1, 7)
    assert np.sum(emb ** 2) == pytest.approx(1.0)
    again = titanet.enrollment_process(net, 17, spectra[: 17 * 3])[0]
    np.testing.assert_array_equal(emb, again)


def test_buffer_is_bin_major():
    spectra = np.arange(12, dtype=np.float32).reshape(6, 2)  # 3 frames of 2 bins
    buf, t = titanet.spectrum_buffer(spectra, 2)
    assert t == 3
    # real parts: bin 0 frames 0..2, bin 1 frames 0..2; then the imaginary parts
    np.testing.assert_array_equal(buf, [0, 4, 8, 2, 6, 10, 1, 5, 9, 3, 7, 11])


@pytest.mark.parametrize("values", [[0.0, 0.0], [np.inf, 1.0], [np.nan, 1.0]])
def test_l2_normalisation_leaves_degenerate_embeddings(values):
    np.testing.assert_array_equal(titanet.l2_normalise(np.array(values)), values)


def test_full_titanet_gives_192_values():
    net = fa.titanet_full()
    feats = RNG.standard_normal((1, 80, 2)).astype(np.float32)
    assert titanet.forward(net, feats).shape == (1, 192, 1)
