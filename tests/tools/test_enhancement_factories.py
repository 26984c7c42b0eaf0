"""Factories of the enhancement networks: every named configuration writes a file that the
writer's own reader accepts, the weights come back exactly, the settings reach the record, and
inconsistent settings are refused before anything is written."""

import dataclasses

import numpy as np
import pytest

import zelwriter as z
from zelwriter import factories_enhancement as en
from zelwriter import validator

ALL = list(en.REFERENCE) + list(en.TINY)


def walk(record, decoded, path="network"):
    """Yields (path, array, decoded tensor) for every weight of a record tree."""
    if isinstance(record, np.ndarray):
        yield path, record, decoded
    elif dataclasses.is_dataclass(record):
        for f in dataclasses.fields(record):
            if f.name == "kind" or decoded is None:
                continue
            yield from walk(getattr(record, f.name), decoded[f.name], f"{path}.{f.name}")
    elif isinstance(record, (list, tuple)) and not all(isinstance(x, int) for x in record):
        for i, x in enumerate(record):
            yield from walk(x, decoded[i], f"{path}.{i}")


@pytest.fixture(scope="module", params=ALL)
def written(request):
    name = request.param
    network = en.build(name)
    model = en.model_for(network, id=name, tse=name in ("dfn_tiny_grouped_film",), voiceprint_id=3)
    return name, network, model, validator.read(model.to_bytes())


def test_every_configuration_reads_back_with_its_kinds(written):
    name, network, model, got = written
    assert got["id"] == name
    assert got["network_kind"] == type(network).INDEX
    assert got["metadata_kind"] == type(model.metadata).INDEX
    assert type(network).INDEX in z.ACCEPTED_NETWORKS[got["metadata_kind"]]
    assert (got["state_bytes"], got["stack_bytes"], got["heap_bytes"]) == (
        model.memory.state_bytes, model.memory.stack_bytes, model.memory.heap_bytes)


def test_every_weight_round_trips_with_its_shape(written):
    _, network, _, got = written
    seen = 0
    for path, array, tensor in walk(network, got["network"]):
        rank = array.ndim
        assert tensor["rank"] == rank, path
        assert tensor["shape"][4 - rank:] == list(array.shape), path
        np.testing.assert_array_equal(tensor["values"], array.astype(np.float32).ravel(), err_msg=path)
        seen += array.size
    # Every weight of the record was read back, however few tensors the network has.
    assert seen == en.parameter_count(network) > 0


def test_configuration_fields_read_back(written):
    _, network, _, got = written
    rec = network.config if isinstance(network, z.DeepFilterNet) else network
    decoded = got["network"]["config"] if isinstance(network, z.DeepFilterNet) else got["network"]
    for f in dataclasses.fields(rec):
        value = getattr(rec, f.name)
        if f.name == "kind" or isinstance(value, np.ndarray) or dataclasses.is_dataclass(value):
            continue
        if isinstance(value, tuple):
            value = list(value)
        if isinstance(value, (int, bool)) or value is None:
            assert decoded[f.name] == (None if value is None else int(value)), f.name


def test_same_seed_same_bytes_other_seed_other_weights():
    a = en.model_for(en.build("dfn_tiny")).to_bytes()
    assert a == en.model_for(en.build("dfn_tiny")).to_bytes()
    assert a != en.model_for(en.build("dfn_tiny", seed=99)).to_bytes()


@pytest.mark.parametrize("in_ch,out_ch,kernel,separable,expect", [
    (16, 16, (3, 3), False, (1, False)),
    (1, 16, (3, 3), True, (1, False)),      # gcd 1: plain, no pointwise
    (16, 16, (3, 3), True, (16, True)),     # depthwise plus pointwise
    (16, 16, (1, 1), True, (16, False)),    # 1x1 kernel: grouped only
    (6, 8, (1, 1), True, (2, False)),       # grouped, not depthwise
    (2, 6, (2, 3), True, (2, True)),        # depth multiplier 3
])
def test_convolution_structure(in_ch, out_ch, kernel, separable, expect):
    assert en.conv_structure(in_ch, out_ch, kernel, separable) == expect
    p = en.Weights(0).conv_norm_act(in_ch, out_ch, kernel, separable=separable)
    groups, pointwise = expect
    assert p.conv.weight.shape == (out_ch, (in_ch // groups) * kernel[0] * kernel[1])
    assert (p.pointwise is not None) == pointwise


def test_reference_sizes_follow_the_conventions():
    dfn = en.build("DFN-48k").config
    assert (dfn.fft_size, dfn.hop_size, dfn.erb_bands, dfn.df_bins, dfn.df_order) == (960, 480, 32, 96, 5)
    assert (dfn.df_lookahead, dfn.conv_channels, dfn.hidden_size, dfn.linear_groups) == (2, 64, 256, 8)
    assert (dfn.encoder_layers, dfn.erb_decoder_layers, dfn.df_decoder_layers) == (1, 2, 2)
    fe = en.build("FE-16k")
    assert fe.fft_size == 512
    assert 90_000 <= en.parameter_count(fe) <= 110_000
    model = en.model_for(fe, sample_rate=16000)
    assert (model.metadata.stft.sample_rate, model.metadata.stft.hop_size) == (16000, 256)


def test_settings_reach_the_record():
    head = z.SpeechHeadConfig(spare_size=1, channels=3, kernel=(1, 3), blocks=6, lookahead=0)
    net = en.build("dfn_tiny", mask_activation=z.Activation.GELU, vad=head,
                   speaker_fusion=z.SpeakerFusionConfig(feature_size=9, embedding_size=4))
    assert net.config.mask_activation == z.Activation.GELU
    assert [b is not None for b in net.params.vad_decoder.blocks] == [True] * 4  # at most 4
    film = net.params.film
    assert film.first.weight.shape == (4, 4)  # hidden defaults to the embedding size
    assert film.second.weight.shape == (4, 18)
    fe = en.build("fe_tiny", rnn_former_blocks=3, decoder_layers=1)
    assert len(fe.rnn_former.blocks) == 3 and len(fe.decoder.layers) == 1
    assert fe.decoder.upsample_conv.conv.weight.shape == (2 * 3 * 2, 5 * 4)


@pytest.mark.parametrize("factory,kwargs", [
    (en.deep_filter_net, dict(erb_bands=30)),
    (en.deep_filter_net, dict(df_bins=95)),
    (en.deep_filter_net, dict(linear_groups=7)),
    (en.deep_filter_net, dict(linear_groups=9, hidden_size=252)),
    (en.deep_filter_net, dict(df_lookahead=5)),
    (en.deep_filter_net, dict(feature_lookahead=3)),
    (en.deep_filter_net, dict(input_kernel=(6, 3))),
    (en.deep_filter_net, dict(speaker_fusion=z.SpeakerFusionConfig(feature_size=8, embedding_size=4))),
    (en.dfn_vad, dict(erb_bands=10)),
    (en.dfn_vad, dict(vad=z.SpeechHeadConfig(spare_size=0, channels=2, kernel=(2, 3), blocks=0,
                                             lookahead=0))),
    (en.fast_enhancer, dict(freq_stride=3)),
    (en.fast_enhancer, dict(decoder_layers=3)),
    (en.fast_enhancer, dict(lookahead=3)),
])
def test_inconsistent_settings_are_refused(factory, kwargs):
    with pytest.raises(ValueError):
        factory(**kwargs)


@pytest.mark.parametrize("fft,bands", [(32, 12), (960, 32), (18, 10), (8, 5)])
def test_erb_matrices_cover_every_bin_once(fft, bands):
    fb, inv = en.erb_matrices(fft, bands)
    assert fb.shape == (fft // 2 + 1, bands) and inv.shape == (bands, fft // 2 + 1)
    np.testing.assert_allclose(fb.sum(axis=0), 1.0, rtol=1e-6)
    np.testing.assert_array_equal(inv.sum(axis=0), 1.0)
    assert all(w >= 1 for w in en.erb_band_widths(fft, bands))
    # Band widths never shrink towards high frequencies by more than rounding.
    widths = en.erb_band_widths(fft, bands)
    assert widths[-1] >= widths[0]


def test_metadata_kinds_and_lookahead():
    assert isinstance(en.model_for(en.build("dfn_vad_tiny")).metadata, z.Vad)
    tse = en.model_for(en.build("dfn_tiny_grouped_film"), tse=True, voiceprint_id=9).metadata
    assert isinstance(tse, z.TseEnhancement) and tse.voiceprint_id == 9 and tse.lookahead == 2
    assert en.model_for(en.build("fe_tiny")).metadata.lookahead == 1
    assert en.model_for(en.build("dfn_tiny"), lookahead=0).metadata.lookahead == 0
    with pytest.raises(TypeError):
        en.model_for(en.build("fe_tiny"), tse=True)


def test_memory_bounds_cover_the_recurrent_states():
    for name in en.TINY:
        net = en.build(name)
        mem = en.memory_upper_bound(net)
        if isinstance(net, z.DeepFilterNet):
            c = net.config
            floats = c.hidden_size * (c.encoder_layers + c.erb_decoder_layers + c.df_decoder_layers)
        elif isinstance(net, z.DfnVad):
            floats = net.hidden_size * net.encoder_layers
        else:
            floats = net.subbands * net.rnn_width * net.rnn_former_blocks
        assert mem.state_bytes >= 4 * floats
        assert mem.stack_bytes > 0 and mem.heap_bytes > 0


def test_factories_are_registered():
    for name in ("deep_filter_net", "dfn_vad", "fast_enhancer", "passthrough"):
        assert name in z.NETWORK_FACTORIES


@pytest.mark.parametrize("name", ALL)
def test_memory_block_bound_covers_every_tensor_of_a_pass(name, monkeypatch):
    """The arena sizes rest on `_largest_tensor`: every tensor of a reference pass (window,
    features, layer outputs, and each convolution's padded input and column matrix) fits it."""
    import sys, os  # noqa: E401
    sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..")))
    from reference import layers
    from reference.runner import Runner

    sizes = []
    plain = layers.conv2d

    def recording(x, w, bias, groups, kernel, freq_stride=1, freq_dilation=1):
        out = plain(x, w, bias, groups, kernel, freq_stride, freq_dilation)
        cin = x.shape[1] // groups
        sizes.extend([x.size, cin * kernel[0] * kernel[1] * out.shape[2] * out.shape[3], out.size])
        return out

    monkeypatch.setattr(layers, "conv2d", recording)
    net = en.build(name)
    runner = Runner(net)
    trace = {}
    runner.net.trace = trace
    x = np.random.default_rng(0).standard_normal(runner.bins) * (1 + 1j)
    runner.process(x)
    assert len(sizes) >= 9  # at least three convolutions were seen
    sizes += [t.size for t in trace.values()]
    assert max(sizes) <= en._largest_tensor(net)
