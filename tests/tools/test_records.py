"""Record layouts: small records against hand-written bytes, the field lists of the big
records, slot lists, and a decode of every record by the reference reader."""

import dataclasses

import numpy as np
import pytest

import zelwriter as z
from zelwriter import validator


def h(text: str) -> bytes:
    return bytes.fromhex(text)


T = z.TensorRef(start=0, end=4)  # one element at region offset 0
T_BYTES = "00 04 01 01 01 01 01 01 01 01 01"


RECORDS = [
    ("passthrough", z.Passthrough(), "01"),
    ("default enhancement", z.DefaultEnhancement(), "04"),
    ("layer norm without tensors", z.LayerNormParams(), "00 00"),
    ("layer norm with bias", z.LayerNormParams(bias=T), "00 01 " + T_BYTES),
    ("linear without bias", z.LinearParams(weight=T), T_BYTES + " 00"),
    ("batch norm", z.BatchNorm2dParams(weight=T, bias=T, running_mean=T, running_var=T),
     " ".join([T_BYTES] * 4)),
    ("gru with one layer", z.GruParams(layers=[z.GruLayerParams(w_ih=T, w_hh=T, b_hh=T)]),
     "01 01 " + T_BYTES + " " + T_BYTES + " 00 01 " + T_BYTES + " 00 00 00"),
    ("grouped linear count only", z.GroupedLinearParams(num_groups=3, group_layers=[]),
     "03 00 00 00 00 00 00 00 00"),
    ("speech head config", z.SpeechHeadConfig(spare_size=300, channels=16, kernel=(1, 3),
                                              blocks=2, lookahead=0),
     "fb 2c 01 10 01 03 02 00"),
    ("speaker fusion", z.SpeakerFusionConfig(feature_size=64, embedding_size=192, hidden_size=32),
     "40 c0 01 20"),
    ("crnn head config", z.SondrelCrnnHeadConfig(hidden_sizes=[None, 8], hidden_activation=z.Activation.GELU,
                                                 output_activation=z.Activation.Sigmoid,
                                                 temperature=2.0),
     "00 01 08 00 02 03 00 00 00 40"),
    ("stft config", z.StftConfig(), "fb 80 bb fb c0 03 fb c0 03 00 00 fb e0 01"),
    ("vad metadata", z.Vad(stft=z.StftConfig(sample_rate=8000, fft_size=256, window_size=200,
                                             window_symmetry=z.WindowSymmetry.Symmetric,
                                             hop_size=80),
                           lookahead=1, vad_config=z.VadConfig(sensitivity=0.0)),
     "02 fb 40 1f fb 00 01 c8 00 01 50 01 00 00 00 00 00 00 00 fc 80 c3 c9 01"),
    ("tse metadata", z.TseEnhancement(stft=z.StftConfig(), lookahead=2, voiceprint_id=77),
     "01 fb 80 bb fb c0 03 fb c0 03 00 00 fb e0 01 02 4d 00 00 00 00"),
    ("analysis metadata", z.Analysis(stft=z.StftConfig(), max_frames=500, min_frames=10,
                                     postprocessing=z.AnalysisPostprocessingConfig(weights=[1, 0, 0.5]),
                                     streaming=z.StreamingConfig(streaming_a=1, streaming_b=2)),
     "03 fb 80 bb fb c0 03 fb c0 03 00 00 fb e0 01 fb f4 01 0a 00 00 80 3f 00 00 00 00 00 00 00 3f 01 01 02"),
    ("enrollment metadata", z.Enrollment(stft=z.StftConfig(), frames=300, enrollment_size_b=1,
                                         enrollment_size_c=2, enrollment_size_d=3),
     "05 fb 80 bb fb c0 03 fb c0 03 00 00 fb e0 01 fb 2c 01 01 02 03"),
    ("mixer config", z.DynamicOaConfig(smoothing_time=0.5, mixer_time_b=1, mixer_time_c=0,
                                       vad_threshold_low_clip=0.25, vad_threshold_max=1,
                                       max_dry_wet=0.5, mixer_value_d=z.Raw(b"abcd"),
                                       mixer_time_d=z.Duration(3, 4)),
     "00 fc 00 65 cd 1d 01 00 00 00 00 00 80 3e 00 00 80 3f 00 00 00 3f 61 62 63 64 03 04"),
    ("network index override", z.Passthrough(kind=z.Varint(1, 3)), "fb 01 00"),
    ("bad optional tag with value", z.LayerNormParams(weight=z.Tag(2, T)), "02 " + T_BYTES + " 00"),
]


@pytest.mark.parametrize("name,rec,expected", RECORDS, ids=[r[0] for r in RECORDS])
def test_record_bytes(name, rec, expected):
    assert rec.encode(z.DataRegion()) == h(expected)


# Field names in wire order, as the record tables list them.
FIELD_LISTS = {
    z.DeepFilterNetConfig: "fft_size hop_size erb_bands df_bins df_order df_lookahead "
    "feature_lookahead input_kernel conv_kernel conv_channels separable upsample hidden_size "
    "encoder_layers erb_decoder_layers df_decoder_layers linear_groups mask_activation "
    "filter_activation vad speaker_fusion",
    z.DeepFilterNetParams: "erb_filterbank encoder erb_decoder df_decoder vad_decoder film "
    "erb_inverse",
    z.DfnVad: "kind fft_size hop_size erb_bands df_bins df_order df_lookahead feature_lookahead "
    "input_kernel conv_kernel conv_channels separable hidden_size encoder_layers linear_groups "
    "vad erb_filterbank encoder vad_decoder",
    z.FastEnhancer: "kind fft_size channels input_kernel freq_stride decoder_kernel "
    "decoder_layers encoder_kernel lookahead encoder_layers lookahead_layers filter_order "
    "rnn_former_blocks rnn_width subbands freq_hidden activation encoder rnn_former decoder",
    z.SondrelCrnn: "kind segment_frames segment_hop conv1_channels conv2_channels conv_channels "
    "kernel_h kernel_w pool1_size pool2_size pool3_size gru_layers gru_hidden head1_outputs "
    "head2_outputs head1 head2 frame_encoder gru pool1 pool2",
    z.ObservabilityUnet: "kind fft_size spare_size base_channels kernel num_stages "
    "head1_outputs head2_outputs head1 head2 stage_count stages bottleneck projection pool1 "
    "pool2",
    z.TitaNet: "kind mel_filterbank encoder attention_conv1 attention_norm attention_conv2 "
    "pooled_norm output_conv",
    z.ErbDecoderParams: "gru pathway_conv3 middle_conv pathway_conv2 upsample_block2 "
    "pathway_conv1 upsample_block1 pathway_conv0 mask_conv",
    z.DfnEncoderParams:
    "band_conv0 band_conv1 band_conv2 band_conv3 spectrum_conv0 spectrum_conv1 "
    "spectrum_projection embedding_gru",
    z.JasperBlockParams: "num_repeats repeats se_conv1 se_conv2 residual",
    z.FastEnhancerDecoderParams: "num_layers merge_conv upsample_conv layers",
    z.RnnFormerParams: "freq_in freq_out channel_in channel_out num_blocks blocks",
    z.RnnFormerBlockParams: "gru gru_out mlp_in mlp_out output",
    z.FrameEncoderParams: " ".join(f"conv{i} norm{i}" for i in range(1, 7)),
    z.Enhancement: "kind stft lookahead default_enhancement_level enhancement_level_factor "
    "vad_config mixer_config",
    z.TseEnhancement: "kind stft lookahead voiceprint_id default_enhancement_level "
    "enhancement_level_factor vad_config mixer_config",
}


@pytest.mark.parametrize("cls", list(FIELD_LISTS), ids=lambda c: c.__name__)
def test_field_order(cls):
    assert [name for name, _ in cls.schema()] == FIELD_LISTS[cls].split()


@pytest.mark.parametrize("cls,field,capacity", z.SLOT_LISTS, ids=lambda x: getattr(x, "__name__", str(x)))
def test_slot_lists_always_write_every_slot(cls, field, capacity):
    empty = z.skeleton(cls)
    full = z.skeleton(cls, present=True)
    assert len(getattr(empty, field)) == capacity
    assert all(s is None for s in getattr(empty, field))
    # The count (auto) is the number of used slots; every slot costs its tag byte.
    region = z.DataRegion()
    ctx = z.EncodeContext(region)
    empty.encode_into(ctx)
    tags = [p for p, _, _ in ctx.trace if p.startswith(field + ".") and p.endswith(".tag")]
    assert len(tags) == capacity
    assert z.skeleton(cls, present=True).encode(z.DataRegion()) != empty.encode(z.DataRegion())
    assert all(s is not None for s in getattr(full, field))


def test_count_is_written_as_given_or_as_used_slots():
    layer = z.skeleton(z.GruLayerParams)
    assert z.GruParams(layers=[None, layer]).encode(z.DataRegion())[0] == 2
    assert z.GruParams(num_layers=7, layers=[layer]).encode(z.DataRegion())[0] == 7
    with pytest.raises(ValueError):
        z.GruParams(layers=[layer] * 5).encode(z.DataRegion())


def test_pairs_and_fixed_arrays_need_their_length():
    with pytest.raises(ValueError):
        z.SpeechHeadConfig(spare_size=0, channels=1, kernel=(1,), blocks=0,
                           lookahead=0).encode()


@pytest.mark.parametrize("network_cls", list(z.NETWORKS.values()), ids=lambda c: c.__name__)
@pytest.mark.parametrize("present", [False, True])
def test_every_network_record_decodes_back(network_cls, present):
    rng = np.random.default_rng(7)
    arrays = []

    def tensor():
        a = rng.standard_normal(rng.integers(1, 4, size=rng.integers(1, 5))).astype(np.float32)
        arrays.append(a)
        return a

    network = z.skeleton(network_cls, present=present, tensor=tensor)
    meta_cls = next(z.METADATA[k] for k, v in z.ACCEPTED_NETWORKS.items() if network_cls.INDEX in v)
    model = z.Model(id="rt", network=network, metadata=z.skeleton(meta_cls, present=present))
    got = validator.read(model.to_bytes())
    assert got["network_kind"] == network_cls.INDEX
    assert got["metadata_kind"] == meta_cls.INDEX
    assert got["data_start"] % 64 == 0

    decoded = []

    def walk(node):
        if isinstance(node, dict) and "values" in node:
            decoded.append(node)
        elif isinstance(node, dict):
            for v in node.values():
                walk(v)
        elif isinstance(node, list):
            for v in node:
                walk(v)

    walk(got["network"])
    assert len(decoded) == len(arrays)
    for tensor_ref, array in zip(decoded, arrays):
        assert tensor_ref["start"] % 4 == 0
        assert tensor_ref["rank"] == array.ndim
        assert tensor_ref["shape"][4 - array.ndim:] == list(array.shape)
        assert tensor_ref["shape"][:4 - array.ndim] == [1] * (4 - array.ndim)
        assert np.array_equal(tensor_ref["values"].reshape(array.shape), array)


def test_skeleton_sets_given_fields_and_refuses_unknown_ones():
    net = z.skeleton(z.FastEnhancer, channels=24)
    assert net.channels == 24
    with pytest.raises(TypeError):
        z.skeleton(z.FastEnhancer, no_such_field=1)


def test_records_are_plain_dataclasses():
    rec = z.skeleton(z.DeepFilterNet)
    copy = dataclasses.replace(rec.config, separable=True)
    assert copy.separable and not rec.config.separable
