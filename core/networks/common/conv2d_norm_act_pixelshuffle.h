#pragma once
// Padding, a 2-D convolution, an optional pointwise convolution, an optional batch
// normalisation, an activation, then a sub-pixel shuffle that turns r groups of channels into r
// times the frequency resolution: out[b, c, t, f*r + j] = y[b, j*out_channels + c, t, f].

#include <cstddef>
#include <optional>

#include "networks/common/layers.h"

namespace networks {

struct Conv2dNormActPixelShuffle {
  tarvo::PadAmounts pad{};  // [freq left, freq right, time before, time after], always applied
  std::optional<tarvo::BatchNorm2d> norm;
  std::optional<tarvo::Conv2d> pointwise;
  std::size_t upscale = 1;
  std::size_t out_channels = 1;
  tarvo::Conv2d conv;
  std::optional<tarvo::Activation> activation;  // none, ReLU or SiLU

  // Consumes the input; the result [B, out_channels, T, F*r] is a HeapArena block.
  [[nodiscard]] tarvo::TensorMut forward(tarvo::Arenas& arenas, tarvo::TensorMut input) const;
};

}  // namespace networks
