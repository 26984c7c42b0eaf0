/*
 * Groups the weight tensors of each block into plain aggregates, which nest from single layers up
 * to whole networks. An optional member marks weights a model can do without, and repeated blocks
 * sit in fixed arrays of optional slots beside a separate count. The records have no methods and
 * check nothing: shapes and counts are tested by the code that builds a layer from them, as
 * SqueezedGru::check does for its record. Some networks keep their sizes in a config of their own,
 * others carry sizes and weights in one record.
 */
#pragma once
// The model-file records the blocks and networks are built from (provisional until the
// container reader lands; then this header only brings its types into scope).

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include "tarvo/layers/gru.h"
#include "tarvo/tensor/ops/activations.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {

struct LinearParams {
  Tensor weight;
  std::optional<Tensor> bias;
};
using Conv2dParams = LinearParams;

struct BatchNorm2dParams {
  Tensor weight;
  Tensor bias;
  Tensor running_mean;
  Tensor running_var;
};

// Only the main convolution is mandatory. An empty pointwise or norm means no weights for that
// step, so test the optional before reading it.
struct Conv2dNormActParams {
  Conv2dParams conv;
  std::optional<Conv2dParams> pointwise;
  std::optional<BatchNorm2dParams> norm;
};

struct GroupedLinearParams {
  // Held apart from the slots and 0 by default. Nothing here ties it to how many slots are filled,
  // so code that fills the record has to set both, and the array caps it at 8.
  std::size_t num_groups = 0;
  std::array<std::optional<LinearParams>, 8> group_layers;
};

struct SqueezedGruParams {
  GroupedLinearParams input_layer;
  GruParams gru;
  // SqueezedGru reads this only when its config sets an output size, and then refuses the record
  // if it is empty.
  std::optional<GroupedLinearParams> output_layer;
};

namespace dfn {
// fast_enhancer has another EncoderParams with a different layout; the namespace is what keeps the
// two apart.
struct EncoderParams {
  Conv2dNormActParams band_conv0, band_conv1, band_conv2, band_conv3;
  Conv2dNormActParams spectrum_conv0, spectrum_conv1;
  GroupedLinearParams spectrum_projection;
  SqueezedGruParams embedding_gru;
};
}  // namespace dfn

struct VadDecoderParams {
  Conv2dNormActParams first_block;
  LinearParams frequency_projection;
  LinearParams channel_projection;
  // Counts blocks beyond first_block, which has its own member; at most 4 fit the array.
  std::size_t num_blocks = 0;
  std::array<std::optional<Conv2dNormActParams>, 4> blocks;
};

// The values and the 32-bit width are spelled out, so reordering the names must not change the
// numbers.
enum class UpsampleConv : std::uint32_t { SubPixel = 0, Transposed = 1 };

namespace deep_filter_net {
struct VadConfig {
  std::size_t spare_size = 0;
  std::size_t channels = 0;
  std::pair<std::size_t, std::size_t> kernel{};
  std::size_t blocks = 0;
  std::size_t lookahead = 0;
};
}  // namespace deep_filter_net
namespace dfn_vad {
using VadConfig = deep_filter_net::VadConfig;
}

struct SpeakerFusionConfig {
  std::size_t feature_size = 0;
  std::size_t embedding_size = 0;
  std::optional<std::size_t> hidden_size;
};

struct DeepFilterNetConfig {
  std::size_t fft_size = 0, hop_size = 0, erb_bands = 0, df_bins = 0, df_order = 0, df_lookahead = 0,
              feature_lookahead = 0;
  std::pair<std::size_t, std::size_t> input_kernel{}, conv_kernel{};
  std::size_t conv_channels = 0;
  bool separable = false;
  UpsampleConv upsample = UpsampleConv::SubPixel;
  std::size_t hidden_size = 0, encoder_layers = 0, erb_decoder_layers = 0, df_decoder_layers = 0,
              linear_groups = 0;
  // Empty is distinct from any Activation value: it says that none was given.
  std::optional<Activation> mask_activation, filter_activation;
  std::optional<deep_filter_net::VadConfig> vad;
  std::optional<SpeakerFusionConfig> speaker_fusion;
};

struct ErbDecoderParams {
  SqueezedGruParams gru;
  Conv2dNormActParams pathway_conv3, middle_conv, pathway_conv2, upsample_block2, pathway_conv1, upsample_block1,
      pathway_conv0, mask_conv;
};

struct DfDecoderParams {
  SqueezedGruParams gru;
  Conv2dNormActParams pathway_conv;
  // Separate from the optional output layer inside gru; a model may hold weights for both.
  GroupedLinearParams output_layer;
};

struct FilmFusionParams {
  LinearParams first, second;
};

struct DeepFilterNetParams {
  Tensor erb_filterbank;
  dfn::EncoderParams encoder;
  ErbDecoderParams erb_decoder;
  DfDecoderParams df_decoder;
  // Optional here, while DfnVadParams always holds a VadDecoderParams.
  std::optional<VadDecoderParams> vad_decoder;
  std::optional<FilmFusionParams> film;
  Tensor erb_inverse;
};

// Sizes and weights travel together here, whereas DeepFilterNetParams holds tensors only and
// leaves its sizes to DeepFilterNetConfig.
struct DfnVadParams {
  std::size_t fft_size = 0, hop_size = 0, erb_bands = 0, df_bins = 0, df_order = 0, df_lookahead = 0,
              feature_lookahead = 0;
  std::pair<std::size_t, std::size_t> input_kernel{}, conv_kernel{};
  std::size_t conv_channels = 0;
  bool separable = false;
  std::size_t hidden_size = 0, encoder_layers = 0, linear_groups = 0;
  dfn_vad::VadConfig vad;
  Tensor erb_filterbank;
  dfn::EncoderParams encoder;
  VadDecoderParams vad_decoder;
};

namespace fast_enhancer {
struct EncoderParams {
  std::size_t num_blocks = 0;
  Conv2dNormActParams input_block;
  std::array<std::optional<Conv2dNormActParams>, 8> blocks;
};
struct DecoderLayerParams {
  Conv2dNormActParams merge_conv, conv;
};
struct DecoderParams {
  std::size_t num_layers = 0;
  Conv2dNormActParams merge_conv, upsample_conv;
  std::array<std::optional<DecoderLayerParams>, 8> layers;
};
}  // namespace fast_enhancer

struct RnnFormerBlockParams {
  GruParams gru;
  LinearParams gru_out, mlp_in, mlp_out, output;
};

struct RnnFormerParams {
  LinearParams freq_in, freq_out;
  Conv2dNormActParams channel_in, channel_out;
  std::size_t num_blocks = 0;
  // At most 8 blocks fit; num_blocks has to stay within that.
  std::array<std::optional<RnnFormerBlockParams>, 8> blocks;
};

struct FastEnhancerParams {
  std::size_t fft_size = 0, channels = 0, input_kernel = 0, freq_stride = 0, decoder_kernel = 0, decoder_layers = 0,
              encoder_kernel = 0, lookahead = 0, encoder_layers = 0, lookahead_layers = 0, filter_order = 0,
              rnn_former_blocks = 0, rnn_width = 0, subbands = 0, freq_hidden = 0;
  // The one setting here with a default other than zero: a record that leaves it unset gets ReLU.
  Activation activation = Activation::ReLU;
  fast_enhancer::EncoderParams encoder;
  RnnFormerParams rnn_former;
  fast_enhancer::DecoderParams decoder;
};

}  // namespace tarvo
