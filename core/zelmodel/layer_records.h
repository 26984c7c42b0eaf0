#pragma once
// Weight and settings records of single layers and of the blocks several
// networks share, as decoded from a model file.
//
// Plain structs: every Tensor is a borrowed view into the container's data
// region, so a record lives no longer than the Model that holds it. Decoding
// is structural only; the layer constructors check what a record must hold.
// A list of up to N sub-records is a count followed by N optional slots; the
// count is kept as read and no constructor relies on it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tarvo/layers/conv_config.h"
#include "tarvo/layers/gru.h"
#include "tarvo/tensor/ops/activations.h"
#include "zelmodel/tensor.h"

namespace zelmodel {

// (height, width) or (time, frequency): the engine's pair, so records pass to layers as they are.
using tarvo::UsizePair;

// The engine's activation functions; the file stores the variant index.
using Activation = tarvo::Activation;

// Upsampling of the DeepFilterNet ERB decoder.
enum class UpsampleConv : std::uint32_t { SubPixel = 0, Transposed = 1 };

// One layout, three record types: a weight and an optional bias.
template <typename Tag>
struct WeightBiasParams {
  Tensor weight;
  std::optional<Tensor> bias;
};
using LinearParams = WeightBiasParams<struct LinearTag>;
using Conv2dParams = WeightBiasParams<struct Conv2dTag>;
using Conv1dParams = WeightBiasParams<struct Conv1dTag>;

// One layout, two record types: γ, β, μ and σ² per channel, none optional.
template <typename Tag>
struct BatchNormParams {
  Tensor weight;
  Tensor bias;
  Tensor running_mean;
  Tensor running_var;
};
using BatchNorm1dParams = BatchNormParams<struct BatchNorm1dTag>;
using BatchNorm2dParams = BatchNormParams<struct BatchNorm2dTag>;

struct LayerNormParams {
  std::optional<Tensor> weight;
  std::optional<Tensor> bias;
};

// The GRU's records are the engine's own parameter types (borrowed views, any strides).
using GruLayerParams = tarvo::GruLayerParams;
using GruParams = tarvo::GruParams;

// A convolution, an optional pointwise convolution after a grouped one, and
// an optional batch normalisation.
struct Conv2dNormActParams {
  Conv2dParams conv;
  std::optional<Conv2dParams> pointwise;
  std::optional<BatchNorm2dParams> norm;
};

struct GroupedLinearParams {
  std::size_t num_groups = 0;
  std::array<std::optional<LinearParams>, 8> group_layers;
};

struct SqueezedGruParams {
  GroupedLinearParams input_layer;
  GruParams gru;
  std::optional<GroupedLinearParams> output_layer;
};

namespace dfn {
// The DeepFilterNet-family encoder.
struct EncoderParams {
  Conv2dNormActParams band_conv0;
  Conv2dNormActParams band_conv1;
  Conv2dNormActParams band_conv2;
  Conv2dNormActParams band_conv3;
  Conv2dNormActParams spectrum_conv0;
  Conv2dNormActParams spectrum_conv1;
  GroupedLinearParams spectrum_projection;
  SqueezedGruParams embedding_gru;
};
}  // namespace dfn

// The speech-probability head.
struct VadDecoderParams {
  Conv2dNormActParams first_block;
  LinearParams frequency_projection;
  LinearParams channel_projection;
  std::size_t num_blocks = 0;
  std::array<std::optional<Conv2dNormActParams>, 4> blocks;
};

// One attention-pooling head of the analysis networks.
struct AttentionPoolParams {
  LayerNormParams norm;
  LinearParams attention;
  std::size_t num_hidden = 0;
  std::array<std::optional<LinearParams>, 3> hidden;
  LinearParams output;
};

struct UnetBlockParams {
  Conv2dParams conv1;
  BatchNorm2dParams norm1;
  Conv2dParams conv2;
  BatchNorm2dParams norm2;
};

// Speech-head settings; DeepFilterNet and DfnVad each have their own type
// with these fields.
struct SpeechHeadConfig {
  std::size_t spare_size = 0;  // stored, read by no network
  std::size_t channels = 0;
  UsizePair kernel{};  // (time, frequency)
  std::size_t blocks = 0;
  std::size_t lookahead = 0;
};
namespace deep_filter_net {
struct VadConfig : SpeechHeadConfig {};
}  // namespace deep_filter_net
namespace dfn_vad {
struct VadConfig : SpeechHeadConfig {};
}  // namespace dfn_vad

// FiLM speaker conditioning of DeepFilterNet.
struct SpeakerFusionConfig {
  std::size_t feature_size = 0;
  std::size_t embedding_size = 0;
  std::optional<std::size_t> hidden_size;  // absent: embedding_size
};

// Settings of one attention-pooling head of the analysis networks.
struct SondrelCrnnHeadConfig {
  std::array<std::optional<std::size_t>, 3> hidden_sizes;
  Activation hidden_activation = Activation::ReLU;
  Activation output_activation = Activation::ReLU;
  float temperature = 0.0f;
};

}  // namespace zelmodel
