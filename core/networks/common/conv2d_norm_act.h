#pragma once
// Optional explicit padding, a 2-D convolution, an optional pointwise 1x1 convolution, an
// optional batch normalisation and an optional activation: the convolution block of the
// enhancement networks. Feature maps are [B, C, time, frequency] (or [C, time, frequency]).

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include "networks/common/feature_size.h"
#include "networks/common/layers.h"
#include "tarvo/layers/built.h"

namespace networks {

struct Conv2dNormActConfig {
  std::pair<std::size_t, std::size_t> kernel{1, 1};  // (time, frequency)
  std::size_t in_channels = 1;
  std::size_t out_channels = 1;
  std::size_t lookahead = 0;
  std::size_t freq_stride = 1;
  std::size_t freq_dilation = 1;
  std::optional<tarvo::Activation> activation;
  bool freq_padding = true;
  bool time_padding = true;
  bool separable = false;
  bool norm = true;
};

// A block and the size of its output for the input it was built for.
struct SizedConv2dNormAct;

class Conv2dNormAct {
 public:
  // The output size for an input of `input` size, after checking the geometry of `config`;
  // `name` prefixes the refusal text. The activations the block refuses (LeakyReLU) are refused
  // here too.
  [[nodiscard]] static tarvo::Built<FeatureSize> output_size(const Conv2dNormActConfig& config,
                                                             FeatureSize input, const char* name);
  // Builds the block's layers, once, after checking the weights of `params` against `config`;
  // `name` prefixes the refusal text.
  [[nodiscard]] static tarvo::Built<Conv2dNormAct> build(const Conv2dNormActConfig& config,
                                                         const Conv2dNormActParams& params, const char* name);
  // `output_size`, then `build`: the block for an input of `input` size and its output size.
  [[nodiscard]] static tarvo::Built<SizedConv2dNormAct> build_for(const Conv2dNormActConfig& config,
                                                                  const Conv2dNormActParams& params,
                                                                  FeatureSize input, const char* name);

  // Consumes the input; the result is a HeapArena block.
  [[nodiscard]] tarvo::TensorMut forward(tarvo::Arenas& arenas, tarvo::TensorMut input) const;

  [[nodiscard]] const tarvo::Conv2d& conv() const { return conv_; }
  [[nodiscard]] bool has_pointwise() const { return pointwise_.has_value(); }
  [[nodiscard]] bool has_norm() const { return norm_.has_value(); }
  [[nodiscard]] const std::optional<tarvo::PadAmounts>& pad() const { return pad_; }

 private:
  std::optional<tarvo::PadAmounts> pad_;  // [freq left, freq right, time before, time after]
  tarvo::Conv2d conv_;
  std::optional<tarvo::Conv2d> pointwise_;
  std::optional<tarvo::BatchNorm2d> norm_;
  std::optional<tarvo::Activation> activation_;
};

struct SizedConv2dNormAct {
  Conv2dNormAct block;
  FeatureSize output;
};

}  // namespace networks
