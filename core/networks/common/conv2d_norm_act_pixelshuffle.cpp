/*
 * Runs the block's convolution stages on one feature map, then trades channels for frequency
 * resolution with two permuting copies around a reshape. Stages that are absent leave the map
 * unchanged.
 */
#include "networks/common/conv2d_norm_act_pixelshuffle.h"

#include "common/stop.h"
#include "tarvo/arena/arenas.h"

namespace networks {
using tarvo::Activation;
using tarvo::Arenas;
using tarvo::Tensor;
using tarvo::TensorMut;

TensorMut Conv2dNormActPixelShuffle::forward(Arenas& arenas, TensorMut input) const {
  TensorMut y;
  {
    // The convolution gets only a view of the padded copy, which is dropped at the closing brace,
    // before the later stages run.
    TensorMut padded = input.pad_copy(pad, arenas);
    y = conv.forward(arenas, padded.as_view_mut());
  }
  if (pointwise) y = pointwise->forward(arenas, std::move(y));
  if (norm) y = norm->forward(arenas, std::move(y));
  if (activation) {
    switch (*activation) {
      case Activation::ReLU:
        y.relu();
        break;
      case Activation::SiLU:
        y.silu();
        break;
      default:
        common::stop("Unsupported activation");
    }
  }
  if (y.rank() != 4) common::stop("index out of bounds: the len is 4 but the index is 4");
  const std::size_t b = y.dim(0), t = y.dim(2), f = y.dim(3);
  // [B, C2, T, F] -> [B, T, F, C2]; that block read as [B, T, F*r, out_channels] -> [B, out, T, F*r].
  TensorMut shuffled = TensorMut::permute_copy(y, arenas, {0, 2, 3, 1});
  TensorMut out;
  {
    // With upscale 2 and out_channels 3, channel 4 at frequency 5 becomes channel 1 at frequency
    // 11.
    const Tensor regrouped = shuffled.view_as({b, t, f * upscale, out_channels});
    out = TensorMut::permute_copy_into_output(regrouped, arenas, {0, 3, 1, 2});
  }
  shuffled = TensorMut();
  y = TensorMut();
  input = TensorMut();
  return out;
}

}  // namespace networks
