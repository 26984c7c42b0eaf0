/*
 * Plain aggregates that carry weights and sizes from a decoded model to the code that builds its
 * layers. Small records for single layers nest into blocks, and blocks into one record per
 * network. Repeated parts sit in fixed arrays of optionals, so their capacity is part of the type.
 * Nothing here checks shapes or ties a size field to the tensors beside it; that is left to the
 * builders.
 */
#pragma once
// PROVISIONAL: the decoded network records the analysis and speaker networks are built from,
// until the container reader's record types are merged (then this header maps onto them).

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include "tarvo/layers/gru.h"
#include "tarvo/tensor/ops/activations.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {

// Shared by linear and convolution layers, whose weights are laid out differently: [in, out] for
// linear, but [out, inputs per group * kernel] for convolutions. The kernel extents cannot be read
// back from that flattened second dimension, so they are passed separately.
struct LinearParams {
  Tensor weight;
  std::optional<Tensor> bias;
};
using Conv2dParams = LinearParams;
using Conv1dParams = LinearParams;

// Four vectors with one value per channel. The epsilon is not stored; the code building the layer
// supplies it.
struct BatchNormParams {
  Tensor weight;
  Tensor bias;
  Tensor running_mean;
  Tensor running_var;
};
using BatchNorm2dParams = BatchNormParams;
using BatchNorm1dParams = BatchNormParams;

// Scale and offset are independently optional, so either may be present without the other.
struct LayerNormParams {
  std::optional<Tensor> weight;
  std::optional<Tensor> bias;
};

struct AttentionPoolParams {
  LayerNormParams norm;
  LinearParams attention;
  std::size_t num_hidden = 0;
  // Room for three hidden layers at most; an empty entry holds no weights.
  std::array<std::optional<LinearParams>, 3> hidden;
  LinearParams output;
};

struct SondrelCrnnHeadConfig {
  // An optional distinguishes an absent layer size from a size of zero.
  std::array<std::optional<std::size_t>, 3> hidden_sizes{};
  Activation hidden_activation = Activation::Linear;
  Activation output_activation = Activation::Linear;
  float temperature = 1.0f;
};

// Holds no channel counts, kernel or padding, so a builder has to take them from the enclosing
// record.
struct UnetBlockParams {
  Conv2dParams conv1;
  BatchNorm2dParams norm1;
  Conv2dParams conv2;
  BatchNorm2dParams norm2;
};

struct UnetEncoderStageParams {
  UnetBlockParams block;
};

struct ObservabilityUnetParams {
  std::size_t fft_size = 0;
  std::size_t spare_size = 0;
  std::size_t base_channels = 0;
  std::pair<std::size_t, std::size_t> kernel{};
  std::size_t num_stages = 0;
  std::size_t head1_outputs = 0;
  std::size_t head2_outputs = 0;
  SondrelCrnnHeadConfig head1;
  SondrelCrnnHeadConfig head2;
  // Separate from num_stages; the struct itself does not keep the two in step, and the array below
  // holds at most three stages.
  std::size_t stage_count = 0;
  std::array<std::optional<UnetEncoderStageParams>, 3> stages;
  UnetBlockParams bottleneck;
  LinearParams projection;
  AttentionPoolParams pool1;
  AttentionPoolParams pool2;
};

struct FrameEncoderParams {
  Conv2dParams conv1;
  BatchNorm2dParams norm1;
  Conv2dParams conv2;
  BatchNorm2dParams norm2;
  Conv2dParams conv3;
  BatchNorm2dParams norm3;
  Conv2dParams conv4;
  BatchNorm2dParams norm4;
  Conv2dParams conv5;
  BatchNorm2dParams norm5;
  Conv2dParams conv6;
  BatchNorm2dParams norm6;
};

struct SondrelCrnnParams {
  std::size_t segment_frames = 0;
  std::size_t segment_hop = 0;
  std::size_t conv1_channels = 0;
  std::size_t conv2_channels = 0;
  std::size_t conv_channels = 0;
  // One kernel height and width for the record, although the frame encoder holds six convolutions.
  std::size_t kernel_h = 0;
  std::size_t kernel_w = 0;
  std::pair<std::size_t, std::size_t> pool1_size{};
  std::pair<std::size_t, std::size_t> pool2_size{};
  std::pair<std::size_t, std::size_t> pool3_size{};
  // make_gru reads four layer entries of a GruParams, which bounds the useful depth.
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

// One normalisation record serves the pair of convolutions. With groups equal to the input
// channels, 256 channels and a kernel of 11 make a [256, 11] depthwise weight, while a pointwise
// kernel of 1 needs one value per input channel.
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
  // Empty when the block has no residual weights.
  std::optional<JasperResidualParams> residual;
};

struct ConvAsrEncoderParams {
  std::size_t num_blocks = 0;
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

}  // namespace tarvo
