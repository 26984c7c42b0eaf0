#pragma once
// Padding, a 2-D convolution, an optional pointwise convolution, an optional batch
// normalisation, an activation, then a sub-pixel shuffle that turns r groups of channels into r
// times the frequency resolution: out[b, c, t, f*r + j] = y[b, j*out_channels + c, t, f].

#include <cstddef>
#include <optional>

#include "networks/common/layers.h"

namespace tarvo {

class Arenas;

struct Conv2dNormActPixelShuffle {
  PadAmounts pad{};  // [freq left, freq right, time before, time after], always applied
  std::optional<BatchNorm2d> norm;
  std::optional<Conv2d> pointwise;
  std::size_t upscale = 1;
  std::size_t out_channels = 1;
  Conv2d conv;
  std::optional<Activation> activation;  // none, ReLU or SiLU

  // Consumes the input; the result [B, out_channels, T, F*r] is a HeapArena block.
  [[nodiscard]] TensorMut forward(Arenas& arenas, TensorMut input) const;
};

}  // namespace tarvo
