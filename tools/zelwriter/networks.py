"""Network records: the `ModelNetwork` enumeration (index, then the variant's record) and the
records that belong to one network only. Fields are declared in wire order."""


import enum

from .encoding import (
    BOOL, TENSOR, USIZE, Arr, Count, Opt, Pair, Rec, Record, VariantIndex, record,
)
from .layers import (
    ACTIVATION, UPSAMPLE_CONV, AttentionPoolParams, BatchNorm1dParams, BatchNorm2dParams,
    Conv1dParams, Conv2dNormActParams, Conv2dParams, DfnEncoderParams, GroupedLinearParams,
    GruParams, LinearParams, SondrelCrnnHeadConfig, SpeakerFusionConfig, SpeechHeadConfig,
    SqueezedGruParams, UnetBlockParams, VadDecoderParams,
)

class NetworkKind(enum.IntEnum):
    SondrelCrnn = 0
    Passthrough = 1
    DeepFilterNet = 2
    DfnVad = 3
    FastEnhancer = 4
    ObservabilityUnet = 5
    TitaNet = 6


class Network(Record):
    """Base of the `ModelNetwork` variants; `kind` overrides the written index."""

    INDEX = -1


# --- DeepFilterNet ----------------------------------------------------------------------------


@record
class DeepFilterNetConfig(Record):
    fft_size: USIZE
    hop_size: USIZE
    erb_bands: USIZE
    df_bins: USIZE
    df_order: USIZE
    df_lookahead: USIZE
    feature_lookahead: USIZE
    input_kernel: Pair(USIZE)
    conv_kernel: Pair(USIZE)
    conv_channels: USIZE
    separable: BOOL
    upsample: UPSAMPLE_CONV
    hidden_size: USIZE
    encoder_layers: USIZE
    erb_decoder_layers: USIZE
    df_decoder_layers: USIZE
    linear_groups: USIZE
    mask_activation: Opt(ACTIVATION) = None
    filter_activation: Opt(ACTIVATION) = None
    vad: Opt(Rec(SpeechHeadConfig)) = None
    speaker_fusion: Opt(Rec(SpeakerFusionConfig)) = None


@record
class ErbDecoderParams(Record):
    gru: Rec(SqueezedGruParams)
    pathway_conv3: Rec(Conv2dNormActParams)
    middle_conv: Rec(Conv2dNormActParams)
    pathway_conv2: Rec(Conv2dNormActParams)
    upsample_block2: Rec(Conv2dNormActParams)
    pathway_conv1: Rec(Conv2dNormActParams)
    upsample_block1: Rec(Conv2dNormActParams)
    pathway_conv0: Rec(Conv2dNormActParams)
    mask_conv: Rec(Conv2dNormActParams)


@record
class DfDecoderParams(Record):
    gru: Rec(SqueezedGruParams)
    pathway_conv: Rec(Conv2dNormActParams)
    output_layer: Rec(GroupedLinearParams)


@record
class FilmFusionParams(Record):
    first: Rec(LinearParams)
    second: Rec(LinearParams)


@record
class DeepFilterNetParams(Record):
    erb_filterbank: TENSOR
    encoder: Rec(DfnEncoderParams)
    erb_decoder: Rec(ErbDecoderParams)
    df_decoder: Rec(DfDecoderParams)
    vad_decoder: Opt(Rec(VadDecoderParams)) = None
    film: Opt(Rec(FilmFusionParams)) = None
    erb_inverse: TENSOR


@record
class DeepFilterNet(Network):
    INDEX = NetworkKind.DeepFilterNet
    kind: VariantIndex() = None
    config: Rec(DeepFilterNetConfig)
    params: Rec(DeepFilterNetParams)


# --- DfnVad -----------------------------------------------------------------------------------


@record
class DfnVad(Network):
    """`DfnVadParams`."""

    INDEX = NetworkKind.DfnVad
    kind: VariantIndex() = None
    fft_size: USIZE
    hop_size: USIZE
    erb_bands: USIZE
    df_bins: USIZE
    df_order: USIZE
    df_lookahead: USIZE
    feature_lookahead: USIZE
    input_kernel: Pair(USIZE)
    conv_kernel: Pair(USIZE)
    conv_channels: USIZE
    separable: BOOL
    hidden_size: USIZE
    encoder_layers: USIZE
    linear_groups: USIZE
    vad: Rec(SpeechHeadConfig)
    erb_filterbank: TENSOR
    encoder: Rec(DfnEncoderParams)
    vad_decoder: Rec(VadDecoderParams)


# --- FastEnhancer -----------------------------------------------------------------------------


@record
class FastEnhancerEncoderParams(Record):
    """`fast_enhancer::EncoderParams`."""

    num_blocks: Count("blocks") = None
    input_block: Rec(Conv2dNormActParams)
    blocks: Arr(Opt(Rec(Conv2dNormActParams)), 8)


@record
class RnnFormerBlockParams(Record):
    gru: Rec(GruParams)
    gru_out: Rec(LinearParams)
    mlp_in: Rec(LinearParams)
    mlp_out: Rec(LinearParams)
    output: Rec(LinearParams)


@record
class RnnFormerParams(Record):
    freq_in: Rec(LinearParams)
    freq_out: Rec(LinearParams)
    channel_in: Rec(Conv2dNormActParams)
    channel_out: Rec(Conv2dNormActParams)
    num_blocks: Count("blocks") = None
    blocks: Arr(Opt(Rec(RnnFormerBlockParams)), 8)


@record
class DecoderLayerParams(Record):
    merge_conv: Rec(Conv2dNormActParams)
    conv: Rec(Conv2dNormActParams)


@record
class FastEnhancerDecoderParams(Record):
    """`fast_enhancer::DecoderParams`."""

    num_layers: Count("layers") = None
    merge_conv: Rec(Conv2dNormActParams)
    upsample_conv: Rec(Conv2dNormActParams)
    layers: Arr(Opt(Rec(DecoderLayerParams)), 8)


@record
class FastEnhancer(Network):
    """`FastEnhancerParams`."""

    INDEX = NetworkKind.FastEnhancer
    kind: VariantIndex() = None
    fft_size: USIZE
    channels: USIZE
    input_kernel: USIZE
    freq_stride: USIZE
    decoder_kernel: USIZE
    decoder_layers: USIZE
    encoder_kernel: USIZE
    lookahead: USIZE
    encoder_layers: USIZE
    lookahead_layers: USIZE
    filter_order: USIZE
    rnn_former_blocks: USIZE
    rnn_width: USIZE
    subbands: USIZE
    freq_hidden: USIZE
    activation: ACTIVATION
    encoder: Rec(FastEnhancerEncoderParams)
    rnn_former: Rec(RnnFormerParams)
    decoder: Rec(FastEnhancerDecoderParams)


# --- SondrelCrnn ------------------------------------------------------------------------------


@record
class FrameEncoderParams(Record):
    conv1: Rec(Conv2dParams)
    norm1: Rec(BatchNorm2dParams)
    conv2: Rec(Conv2dParams)
    norm2: Rec(BatchNorm2dParams)
    conv3: Rec(Conv2dParams)
    norm3: Rec(BatchNorm2dParams)
    conv4: Rec(Conv2dParams)
    norm4: Rec(BatchNorm2dParams)
    conv5: Rec(Conv2dParams)
    norm5: Rec(BatchNorm2dParams)
    conv6: Rec(Conv2dParams)
    norm6: Rec(BatchNorm2dParams)


@record
class SondrelCrnn(Network):
    """`SondrelCrnnParams`."""

    INDEX = NetworkKind.SondrelCrnn
    kind: VariantIndex() = None
    segment_frames: USIZE
    segment_hop: USIZE
    conv1_channels: USIZE
    conv2_channels: USIZE
    conv_channels: USIZE
    kernel_h: USIZE
    kernel_w: USIZE
    pool1_size: Pair(USIZE)
    pool2_size: Pair(USIZE)
    pool3_size: Pair(USIZE)
    gru_layers: USIZE
    gru_hidden: USIZE
    head1_outputs: USIZE
    head2_outputs: USIZE
    head1: Rec(SondrelCrnnHeadConfig)
    head2: Rec(SondrelCrnnHeadConfig)
    frame_encoder: Rec(FrameEncoderParams)
    gru: Rec(GruParams)
    pool1: Rec(AttentionPoolParams)
    pool2: Rec(AttentionPoolParams)


# --- ObservabilityUnet ------------------------------------------------------------------------


@record
class UnetEncoderStageParams(Record):
    block: Rec(UnetBlockParams)


@record
class ObservabilityUnet(Network):
    """`ObservabilityUnetParams`."""

    INDEX = NetworkKind.ObservabilityUnet
    kind: VariantIndex() = None
    fft_size: USIZE
    spare_size: USIZE
    base_channels: USIZE
    kernel: Pair(USIZE)
    num_stages: USIZE
    head1_outputs: USIZE
    head2_outputs: USIZE
    head1: Rec(SondrelCrnnHeadConfig)
    head2: Rec(SondrelCrnnHeadConfig)
    stage_count: Count("stages") = None
    stages: Arr(Opt(Rec(UnetEncoderStageParams)), 3)
    bottleneck: Rec(UnetBlockParams)
    projection: Rec(LinearParams)
    pool1: Rec(AttentionPoolParams)
    pool2: Rec(AttentionPoolParams)


# --- TitaNet ----------------------------------------------------------------------------------


@record
class JasperConvBlockParams(Record):
    depthwise: Rec(Conv1dParams)
    pointwise: Rec(Conv1dParams)
    norm: Rec(BatchNorm1dParams)


@record
class JasperResidualParams(Record):
    conv: Rec(Conv1dParams)
    norm: Rec(BatchNorm1dParams)


@record
class JasperBlockParams(Record):
    num_repeats: Count("repeats") = None
    repeats: Arr(Opt(Rec(JasperConvBlockParams)), 3)
    se_conv1: Rec(Conv1dParams)
    se_conv2: Rec(Conv1dParams)
    residual: Opt(Rec(JasperResidualParams)) = None


@record
class ConvAsrEncoderParams(Record):
    num_blocks: Count("blocks") = None
    blocks: Arr(Opt(Rec(JasperBlockParams)), 5)


@record
class TitaNet(Network):
    """`TitaNetParams`."""

    INDEX = NetworkKind.TitaNet
    kind: VariantIndex() = None
    mel_filterbank: TENSOR
    encoder: Rec(ConvAsrEncoderParams)
    attention_conv1: Rec(Conv1dParams)
    attention_norm: Rec(BatchNorm1dParams)
    attention_conv2: Rec(Conv1dParams)
    pooled_norm: Rec(BatchNorm1dParams)
    output_conv: Rec(Conv1dParams)


# --- Passthrough ------------------------------------------------------------------------------


@record
class Passthrough(Network):
    """No network: the record is the index alone."""

    INDEX = NetworkKind.Passthrough
    kind: VariantIndex() = None


NETWORKS: dict[int, type[Network]] = {
    cls.INDEX: cls
    for cls in (SondrelCrnn, Passthrough, DeepFilterNet, DfnVad, FastEnhancer, ObservabilityUnet,
                TitaNet)
}

# Records with a slot list, for tests and documentation: (record, slot field, capacity).
SLOT_LISTS = [
    (GruParams, "layers", 4), (GroupedLinearParams, "group_layers", 8),
    (VadDecoderParams, "blocks", 4), (AttentionPoolParams, "hidden", 3),
    (FastEnhancerEncoderParams, "blocks", 8), (RnnFormerParams, "blocks", 8),
    (FastEnhancerDecoderParams, "layers", 8), (ObservabilityUnet, "stages", 3),
    (ConvAsrEncoderParams, "blocks", 5), (JasperBlockParams, "repeats", 3),
]
