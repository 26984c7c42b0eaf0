/*
 * Plain structs that hold a decoded network's settings and weights; the record decoders fill them
 * and the network constructors read them. Sub-records and arrays are members by value, so one
 * allocation of the outermost record holds them all and references into it stay good while its box
 * lives. Repeated layers sit in fixed arrays of optionals next to a count. The tensors are views,
 * so a record is usable only while the container bytes are.
 */
#pragma once
// Parameter records of the networks a model file can carry (one per NetworkKind), in file
// order. Layer records shared between networks are in layer_records.h.

#include <array>
#include <cstddef>
#include <optional>

#include "zelmodel/layer_records.h"
#include "zelmodel/tensor.h"

namespace zelmodel {

// ---- DeepFilterNet (network index 2) ----

struct DeepFilterNetConfig {
  std::size_t fft_size = 0;
  std::size_t hop_size = 0;
  std::size_t erb_bands = 0;
  std::size_t df_bins = 0;
  std::size_t df_order = 0;
  // Hops the network itself holds back. The processor's delay counts the larger of this and the
  // metadata's lookahead: a 2 here at a hop of 480 adds 960 samples if the metadata asks for no
  // more.
  std::size_t df_lookahead = 0;
  std::size_t feature_lookahead = 0;
  UsizePair input_kernel{};
  UsizePair conv_kernel{};
  std::size_t conv_channels = 0;
  bool separable = false;
  UpsampleConv upsample = UpsampleConv::SubPixel;
  std::size_t hidden_size = 0;
  std::size_t encoder_layers = 0;
  std::size_t erb_decoder_layers = 0;
  std::size_t df_decoder_layers = 0;
  std::size_t linear_groups = 0;
  // An absent value stays absent in the record; whoever reads it has to apply the default named
  // beside it.
  std::optional<Activation> mask_activation;    // absent: Sigmoid
  std::optional<Activation> filter_activation;  // absent: Tanh
  std::optional<deep_filter_net::VadConfig> vad;
  std::optional<SpeakerFusionConfig> speaker_fusion;
};

// Eight members share one type, so a swapped pair still compiles: match them by name. They run
// from 3 down to 0, with middle_conv standing between pathway_conv3 and pathway_conv2 where the
// lower levels have an upsample block.
struct ErbDecoderParams {
  SqueezedGruParams gru;
  Conv2dNormActParams pathway_conv3;
  Conv2dNormActParams middle_conv;
  Conv2dNormActParams pathway_conv2;
  Conv2dNormActParams upsample_block2;
  Conv2dNormActParams pathway_conv1;
  Conv2dNormActParams upsample_block1;
  Conv2dNormActParams pathway_conv0;
  Conv2dNormActParams mask_conv;
};

struct DfDecoderParams {
  SqueezedGruParams gru;
  Conv2dNormActParams pathway_conv;
  GroupedLinearParams output_layer;
};

struct FilmFusionParams {
  LinearParams first;
  LinearParams second;
};

struct DeepFilterNetParams {
  Tensor erb_filterbank;  // [F, E]
  dfn::EncoderParams encoder;
  ErbDecoderParams erb_decoder;
  DfDecoderParams df_decoder;
  // This and `film` are independent optionals, and the types do not tie them to the optional
  // settings in DeepFilterNetConfig. Test the one being used before reading it.
  std::optional<VadDecoderParams> vad_decoder;
  std::optional<FilmFusionParams> film;
  Tensor erb_inverse;  // [E, F]
};

// The network item of a DeepFilterNet model. Unlike the other networks' flat records, its settings
// and its weights are two parts, in this order: DeepFilterNet::create takes them apart.
struct DeepFilterNetConfigAndParams {
  DeepFilterNetConfig config;
  DeepFilterNetParams params;
};

// ---- DfnVad (network index 3) ----

struct DfnVadParams {
  // The settings down to `separable` repeat the start of DeepFilterNetConfig, but the two structs
  // share no base, so a change to one does not reach the other.
  std::size_t fft_size = 0;
  std::size_t hop_size = 0;
  std::size_t erb_bands = 0;
  std::size_t df_bins = 0;
  std::size_t df_order = 0;
  // Not part of a VAD's reported delay, which counts the metadata's lookahead alone.
  std::size_t df_lookahead = 0;
  std::size_t feature_lookahead = 0;
  UsizePair input_kernel{};
  UsizePair conv_kernel{};
  std::size_t conv_channels = 0;
  bool separable = false;
  std::size_t hidden_size = 0;
  std::size_t encoder_layers = 0;
  std::size_t linear_groups = 0;
  // Required here, while DeepFilterNetConfig has an optional of a different VadConfig type;
  // vad_decoder below is likewise not optional.
  dfn_vad::VadConfig vad;
  Tensor erb_filterbank;
  dfn::EncoderParams encoder;
  VadDecoderParams vad_decoder;
};

// ---- FastEnhancer (network index 4) ----

namespace fast_enhancer {
struct EncoderParams {
  std::size_t num_blocks = 0;
  Conv2dNormActParams input_block;
  // Room for 8 blocks is fixed at compile time, and an empty slot takes as much space as a full
  // one. A model with more blocks needs a larger array.
  std::array<std::optional<Conv2dNormActParams>, 8> blocks;
};
}  // namespace fast_enhancer

struct RnnFormerBlockParams {
  GruParams gru;
  LinearParams gru_out;
  LinearParams mlp_in;
  LinearParams mlp_out;
  LinearParams output;
};

struct RnnFormerParams {
  LinearParams freq_in;
  LinearParams freq_out;
  Conv2dNormActParams channel_in;
  Conv2dNormActParams channel_out;
  std::size_t num_blocks = 0;
  std::array<std::optional<RnnFormerBlockParams>, 8> blocks;
};

struct DecoderLayerParams {
  Conv2dNormActParams merge_conv;
  Conv2dNormActParams conv;
};

namespace fast_enhancer {
struct DecoderParams {
  std::size_t num_layers = 0;
  Conv2dNormActParams merge_conv;
  Conv2dNormActParams upsample_conv;  // only its convolution weight and bias are used
  std::array<std::optional<DecoderLayerParams>, 8> layers;
};
}  // namespace fast_enhancer

struct FastEnhancerParams {
  std::size_t fft_size = 0;
  std::size_t channels = 0;
  std::size_t input_kernel = 0;
  std::size_t freq_stride = 0;
  std::size_t decoder_kernel = 0;
  // Layer counts appear twice: the settings at this level, and the counts beside the arrays in
  // `encoder`, `rnn_former` and `decoder`. They are separate values that the types do not force to
  // agree.
  std::size_t decoder_layers = 0;
  std::size_t encoder_kernel = 0;
  // Hops the network holds back, counted in the processor's delay in the same way as
  // DeepFilterNetConfig::df_lookahead.
  std::size_t lookahead = 0;
  std::size_t encoder_layers = 0;
  std::size_t lookahead_layers = 0;
  std::size_t filter_order = 0;
  std::size_t rnn_former_blocks = 0;
  std::size_t rnn_width = 0;
  std::size_t subbands = 0;
  std::size_t freq_hidden = 0;
  Activation activation = Activation::ReLU;
  fast_enhancer::EncoderParams encoder;
  RnnFormerParams rnn_former;
  fast_enhancer::DecoderParams decoder;
};

// ---- SondrelCrnn (network index 0) ----

// conv1, norm1, ..., conv6, norm6.
struct FrameEncoderParams {
  // The file alternates convolutions and norms, but here they are parallel arrays: conv[i] belongs
  // with norm[i], so conv4 and norm4 are both at index 3.
  std::array<Conv2dParams, 6> conv;
  std::array<BatchNorm2dParams, 6> norm;
};

struct SondrelCrnnParams {
  std::size_t segment_frames = 0;
  std::size_t segment_hop = 0;
  std::size_t conv1_channels = 0;
  std::size_t conv2_channels = 0;
  std::size_t conv_channels = 0;
  std::size_t kernel_h = 0;
  std::size_t kernel_w = 0;
  // The three pool sizes are number pairs, distinct from the AttentionPoolParams members pool1 and
  // pool2 below despite the similar names.
  UsizePair pool1_size{};
  UsizePair pool2_size{};
  UsizePair pool3_size{};
  std::size_t gru_layers = 0;
  std::size_t gru_hidden = 0;
  std::size_t head1_outputs = 0;
  std::size_t head2_outputs = 0;
  SondrelCrnnHeadConfig head1;
  SondrelCrnnHeadConfig head2;
  FrameEncoderParams frame_encoder;
  GruParams gru;
  AttentionPoolParams pool1;
  AttentionPoolParams pool2;
};

// ---- ObservabilityUnet (network index 5) ----

struct UnetEncoderStageParams {
  UnetBlockParams block;
};

struct ObservabilityUnetParams {
  std::size_t fft_size = 0;
  std::size_t spare_size = 0;  // stored, read by no constructor
  std::size_t base_channels = 0;
  UsizePair kernel{};  // (height, width)
  std::size_t num_stages = 0;
  std::size_t head1_outputs = 0;
  std::size_t head2_outputs = 0;
  SondrelCrnnHeadConfig head1;
  SondrelCrnnHeadConfig head2;
  // Separate from num_stages above; this count stands with the slots that follow, of which there
  // are 3.
  std::size_t stage_count = 0;
  std::array<std::optional<UnetEncoderStageParams>, 3> stages;
  UnetBlockParams bottleneck;
  LinearParams projection;
  AttentionPoolParams pool1;
  AttentionPoolParams pool2;
};

// ---- TitaNet (network index 6) ----

struct JasperConvBlockParams {
  Conv1dParams depthwise;
  Conv1dParams pointwise;
  BatchNorm1dParams norm;
};

struct JasperResidualParams {
  Conv1dParams conv;
  BatchNorm1dParams norm;
};

struct JasperBlockParams {
  std::size_t num_repeats = 0;
  std::array<std::optional<JasperConvBlockParams>, 3> repeats;
  Conv1dParams se_conv1;
  Conv1dParams se_conv2;
  std::optional<JasperResidualParams> residual;
};

struct ConvAsrEncoderParams {
  std::size_t num_blocks = 0;
  // Slots nest: 5 blocks of 3 repeats each reserve space for 15 convolution blocks inside the
  // record, filled or not.
  std::array<std::optional<JasperBlockParams>, 5> blocks;
};

struct TitaNetParams {
  Tensor mel_filterbank;
  ConvAsrEncoderParams encoder;
  Conv1dParams attention_conv1;
  BatchNorm1dParams attention_norm;
  Conv1dParams attention_conv2;
  BatchNorm1dParams pooled_norm;
  Conv1dParams output_conv;
};

}  // namespace zelmodel
