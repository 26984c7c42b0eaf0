"""Layer parameter records: the weights of single layers and of blocks shared by networks,
and the small configuration records. Fields are declared in wire order."""


from .encoding import (
    F32, TENSOR, USIZE, Activation, Arr, Count, Enum, Opt, Pair, Rec, Record, UpsampleConv,
    record,
)

ACTIVATION = Enum(Activation)
UPSAMPLE_CONV = Enum(UpsampleConv)


@record
class LinearParams(Record):
    weight: TENSOR
    bias: Opt(TENSOR) = None


@record
class Conv2dParams(LinearParams):
    pass


@record
class Conv1dParams(LinearParams):
    pass


@record
class BatchNorm1dParams(Record):
    weight: TENSOR
    bias: TENSOR
    running_mean: TENSOR
    running_var: TENSOR


@record
class BatchNorm2dParams(BatchNorm1dParams):
    pass


@record
class LayerNormParams(Record):
    weight: Opt(TENSOR) = None
    bias: Opt(TENSOR) = None


@record
class GruLayerParams(Record):
    w_ih: TENSOR
    w_hh: TENSOR
    b_ih: Opt(TENSOR) = None
    b_hh: Opt(TENSOR) = None


@record
class GruParams(Record):
    num_layers: Count("layers") = None
    layers: Arr(Opt(Rec(GruLayerParams)), 4)


@record
class Conv2dNormActParams(Record):
    conv: Rec(Conv2dParams)
    pointwise: Opt(Rec(Conv2dParams)) = None
    norm: Opt(Rec(BatchNorm2dParams)) = None


@record
class GroupedLinearParams(Record):
    num_groups: Count("group_layers") = None
    group_layers: Arr(Opt(Rec(LinearParams)), 8)


@record
class SqueezedGruParams(Record):
    input_layer: Rec(GroupedLinearParams)
    gru: Rec(GruParams)
    output_layer: Opt(Rec(GroupedLinearParams)) = None


@record
class DfnEncoderParams(Record):
    """`dfn::EncoderParams`."""

    band_conv0: Rec(Conv2dNormActParams)
    band_conv1: Rec(Conv2dNormActParams)
    band_conv2: Rec(Conv2dNormActParams)
    band_conv3: Rec(Conv2dNormActParams)
    spectrum_conv0: Rec(Conv2dNormActParams)
    spectrum_conv1: Rec(Conv2dNormActParams)
    spectrum_projection: Rec(GroupedLinearParams)
    embedding_gru: Rec(SqueezedGruParams)


@record
class VadDecoderParams(Record):
    first_block: Rec(Conv2dNormActParams)
    frequency_projection: Rec(LinearParams)
    channel_projection: Rec(LinearParams)
    num_blocks: Count("blocks") = None
    blocks: Arr(Opt(Rec(Conv2dNormActParams)), 4)


@record
class AttentionPoolParams(Record):
    norm: Rec(LayerNormParams)
    attention: Rec(LinearParams)
    num_hidden: Count("hidden") = None
    hidden: Arr(Opt(Rec(LinearParams)), 3)
    output: Rec(LinearParams)


@record
class UnetBlockParams(Record):
    conv1: Rec(Conv2dParams)
    norm1: Rec(BatchNorm2dParams)
    conv2: Rec(Conv2dParams)
    norm2: Rec(BatchNorm2dParams)


@record
class SpeechHeadConfig(Record):
    """`deep_filter_net::VadConfig` and `dfn_vad::VadConfig` (one layout)."""

    spare_size: USIZE
    channels: USIZE
    kernel: Pair(USIZE)
    blocks: USIZE
    lookahead: USIZE


@record
class SpeakerFusionConfig(Record):
    feature_size: USIZE
    embedding_size: USIZE
    hidden_size: Opt(USIZE) = None


@record
class SondrelCrnnHeadConfig(Record):
    hidden_sizes: Arr(Opt(USIZE), 3)
    hidden_activation: ACTIVATION
    output_activation: ACTIVATION
    temperature: F32


__all__ = [
    "ACTIVATION", "UPSAMPLE_CONV", "LinearParams", "Conv2dParams", "Conv1dParams",
    "BatchNorm1dParams", "BatchNorm2dParams", "LayerNormParams", "GruLayerParams", "GruParams",
    "Conv2dNormActParams", "GroupedLinearParams", "SqueezedGruParams", "DfnEncoderParams",
    "VadDecoderParams", "AttentionPoolParams", "UnetBlockParams", "SpeechHeadConfig",
    "SpeakerFusionConfig", "SondrelCrnnHeadConfig",
]
