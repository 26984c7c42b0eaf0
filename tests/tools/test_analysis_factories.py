"""Factories of the analysis and speaker networks: their files read back through the validator
with every weight in place, weight shapes that fit the layers, seeds, metadata pairing and the
working-memory bounds."""

import os
import sys

import numpy as np
import pytest

import zelwriter as z
from zelwriter import factories_analysis as fa
from zelwriter import validator

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "reference"))
import analysis  # noqa: E402
import analysis_layers as L  # noqa: E402
import titanet  # noqa: E402

MODELS = [
    ("unet default", fa.observability_unet_model, {}),
    ("unet no stage", fa.observability_unet_model,
     dict(num_stages=0, fft_size=18, base_channels=5, conv_bias=False, projection_bias=False,
          head_options=dict(norm_weight=False, norm_bias=False, bias=False))),
    ("unet three stages", fa.observability_unet_model,
     dict(num_stages=3, fft_size=62, base_channels=2, kernel=(1, 3), stage_count=1)),
    ("crnn default", fa.sondrel_crnn_model, {}),
    ("crnn four layers", fa.sondrel_crnn_model,
     dict(gru_layers=4, gru_hidden=3, gru_num_layers_field=0, pool3_size=(1, 1),
          head1=fa.head_config(hidden_sizes=(3, 2, 2)))),
    ("titanet small", fa.titanet_model, {}),
    ("titanet small, residual everywhere", fa.titanet_model,
     dict(residual_everywhere=True, conv_bias=False)),
]


def assert_same_tree(a, b, path="network"):
    if isinstance(a, np.ndarray):
        assert isinstance(b, np.ndarray), path
        assert a.shape == b.shape, path
        np.testing.assert_array_equal(a, b, err_msg=path)
    elif isinstance(a, dict):
        for key in a:
            if key in ("num_layers", "num_hidden", "stage_count", "num_blocks", "num_repeats"):
                continue  # counts: the record holds None (derived), the file the number
            assert_same_tree(a[key], b[key], f"{path}.{key}")
    elif isinstance(a, list):
        assert len(b) >= len(a), path
        for i, (x, y) in enumerate(zip(a, b)):
            assert_same_tree(x, y, f"{path}.{i}")
        assert all(y is None for y in b[len(a):]), path
    else:
        assert a == b or int(a) == int(b), f"{path}: {a!r} != {b!r}"


@pytest.mark.parametrize("name,factory,kwargs", MODELS, ids=[m[0] for m in MODELS])
def test_model_reads_back_with_every_weight(name, factory, kwargs):
    model = factory(**kwargs)
    data = model.to_bytes()
    decoded = validator.read(data)
    assert decoded["network_kind"] == model.network.INDEX
    assert decoded["metadata_kind"] == model.metadata.INDEX
    assert decoded["network_kind"] in z.ACCEPTED_NETWORKS[decoded["metadata_kind"]]
    assert decoded["stack_bytes"] > 0 and decoded["heap_bytes"] > 0
    assert_same_tree(L.params(model.network), L.params(decoded["network"]))


@pytest.mark.parametrize("factory", [fa.observability_unet_model, fa.sondrel_crnn_model,
                                     fa.titanet_model])
def test_seed_decides_the_weights(factory):
    assert factory(seed=5).to_bytes() == factory(seed=5).to_bytes()
    assert factory(seed=5).to_bytes() != factory(seed=6).to_bytes()


def test_counts_are_written_as_given():
    decoded = validator.read(fa.observability_unet_model(num_stages=1, stage_count=3).to_bytes())
    assert decoded["network"]["stage_count"] == 3
    assert decoded["network"]["stages"][1] is None
    decoded = validator.read(fa.sondrel_crnn_model(gru_num_layers_field=0).to_bytes())
    assert decoded["network"]["gru"]["num_layers"] == 0
    assert decoded["network"]["gru"]["layers"][1] is not None


@pytest.mark.parametrize("k,stages,widths", [(16, 3, [16, 32, 64, 128]), (3, 0, [3]),
                                             (5, 2, [5, 10, 20])])
def test_unet_weight_shapes(k, stages, widths):
    net = fa.observability_unet(base_channels=k, num_stages=stages, fft_size=40, kernel=(3, 5))
    assert fa.unet_widths(k, stages) == widths
    cin = 1
    for i in range(stages):
        block = net.stages[i].block
        assert block.conv1.weight.shape == (widths[i], cin * 15)
        assert block.conv2.weight.shape == (widths[i], widths[i] * 15)
        assert block.norm2.running_var.shape == (widths[i],)
        cin = widths[i]
    assert net.bottleneck.conv1.weight.shape == (widths[stages], cin * 15)
    assert net.projection.weight.shape == (21 >> stages, 1)
    assert net.pool1.attention.weight.shape == (widths[stages], 1)
    assert net.pool2.output.weight.shape[1] == 7


def test_unet_with_more_than_three_stages_is_written_as_the_network_builds_it():
    net = fa.observability_unet(num_stages=4, base_channels=2, fft_size=62)
    assert len(net.stages) == 3
    assert net.bottleneck.conv2.weight.shape == (16, 16 * 9)
    assert net.projection.weight.shape == (32 >> 4, 1)
    decoded = validator.read(fa.observability_unet_model(num_stages=4).to_bytes())
    assert decoded["network"]["num_stages"] == 4
    with pytest.raises(L.ReferenceError, match="num_stages above 3"):
        analysis.unet_forward(net, np.zeros((1, 1, 16, 32)))


def test_crnn_weight_shapes():
    net = fa.sondrel_crnn(conv1_channels=2, conv2_channels=4, conv_channels=6, kernel_h=5,
                          kernel_w=3, pool3_size=(3, 2), gru_layers=2, gru_hidden=7)
    enc = net.frame_encoder
    assert enc.conv1.weight.shape == (2, 1 * 15)
    assert enc.conv2.weight.shape == (4, 2 * 15)
    assert enc.conv3.weight.shape == (6, 4 * 15)
    assert enc.conv6.weight.shape == (6, 6 * 5 * 2)  # kernel (kh, pool3 width)
    assert net.gru.layers[0].w_ih.shape == (18, 21)  # E = 6 * 3 rows, 3H columns
    assert net.gru.layers[1].w_ih.shape == (7, 21)
    assert net.gru.layers[1].w_hh.shape == (7, 21)
    assert net.pool1.norm.weight.shape == (7,)


def test_titanet_full_widths_and_size():
    net = fa.titanet_full()
    assert net.mel_filterbank.shape == (1, 80, 257)
    blocks = net.encoder.blocks
    assert [len(b.repeats) for b in blocks] == [1, 3, 3, 3, 1]
    assert [b.repeats[0].depthwise.weight.shape for b in blocks] == [
        (80, 3), (1024, 7), (1024, 11), (1024, 15), (1024, 1)]
    assert blocks[0].repeats[0].pointwise.weight.shape == (1024, 80)
    assert blocks[4].repeats[0].pointwise.weight.shape == (3072, 1024)
    assert blocks[4].se_conv1.weight.shape == (3072, 384)
    assert blocks[4].se_conv2.weight.shape == (384, 3072)
    assert [b.residual is not None for b in blocks] == [False, True, True, True, False]
    assert blocks[1].residual.conv.weight.shape == (1024, 1024)
    assert net.attention_conv1.weight.shape == (128, 9216)
    assert net.attention_conv2.weight.shape == (3072, 128)
    assert net.pooled_norm.running_var.shape == (6144,)
    assert net.output_conv.weight.shape == (192, 6144)
    count = sum(a.size for a in _arrays(net))
    assert 22_000_000 < count < 23_000_000


def _arrays(obj):
    if isinstance(obj, np.ndarray):
        yield obj
    elif isinstance(obj, (list, tuple)):
        for v in obj:
            yield from _arrays(v)
    elif hasattr(obj, "__dataclass_fields__"):
        for name in obj.__dataclass_fields__:
            yield from _arrays(getattr(obj, name))


def test_models_pair_the_stft_with_the_network():
    unet = fa.observability_unet_model(fft_size=62, num_stages=3, max_frames=50)
    assert unet.metadata.stft.fft_size == 62
    assert unet.metadata.min_frames == 8 and unet.metadata.max_frames == 50
    crnn = fa.sondrel_crnn_model(fft_size=30, min_frames=3, weights=(1, 2, 3))
    assert crnn.metadata.stft.fft_size == 30
    assert list(crnn.metadata.postprocessing.weights) == [1, 2, 3]
    tn = fa.titanet_model(bins=33, frames=20, enrollment_size_b=4)
    assert tn.metadata.stft.fft_size == 64 and tn.metadata.frames == 20
    assert isinstance(tn.metadata, z.Enrollment) and isinstance(unet.metadata, z.Analysis)


@pytest.mark.parametrize("factory,kwargs", [
    (fa.observability_unet_model, {}), (fa.sondrel_crnn_model, {}), (fa.titanet_model, {})])
def test_memory_bounds_grow_with_the_longest_input(factory, kwargs):
    size = "frames" if factory is fa.titanet_model else "max_frames"
    short = factory(**{size: 8}).memory
    long = factory(**{size: 40}).memory
    assert long.stack_bytes > short.stack_bytes and long.heap_bytes > short.heap_bytes
    assert short.stack_bytes % 4 == 0


def test_crnn_state_bound_holds_every_layer():
    mem = fa.sondrel_crnn_model(gru_layers=3, gru_hidden=11).memory
    assert mem.state_bytes >= 3 * 11 * 4


def test_memory_bound_covers_the_largest_tensors():
    # The attention input of the pooling (3C x T) and its column matrix dominate TitaNet.
    frames = 10
    mem = fa.titanet_model(frames=frames, out_channels=40).memory
    assert mem.stack_bytes >= 2 * 4 * 3 * 40 * frames


def test_reference_runs_on_the_decoded_file_like_on_the_record():
    rng = np.random.default_rng(0)
    for factory, kind in ((fa.observability_unet_model, 5), (fa.sondrel_crnn_model, 0)):
        model = factory()
        decoded = validator.read(model.to_bytes())
        spectra = rng.standard_normal((16 * 13, 2)).astype(np.float32)
        a = analysis.analyzer_process(kind, model.network, 16, spectra)[0]
        b = analysis.analyzer_process(kind, decoded["network"], 16, spectra)[0]
        np.testing.assert_array_equal(a, b)
    model = fa.titanet_model()
    decoded = validator.read(model.to_bytes())
    spectra = rng.standard_normal((17 * 4, 2)).astype(np.float32)
    np.testing.assert_array_equal(titanet.enrollment_process(model.network, 17, spectra)[0],
                                  titanet.enrollment_process(decoded["network"], 17, spectra)[0])
