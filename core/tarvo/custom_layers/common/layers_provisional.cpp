/*
 * Direct-loop forward passes for 2D convolution and batch normalisation. Each takes its input by
 * value, allocates the output from the heap arena while the input is still held, fills every
 * output element, and only then lets the input go. Data is indexed as packed row-major values, so
 * inputs must have that layout.
 */
#include "tarvo/custom_layers/common/layers_provisional.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/stop.h"
#include "tarvo/arena/arenas.h"

namespace tarvo {
namespace {

}  // namespace

TensorMut Conv2d::forward(Arenas& arenas, TensorMut input) const {
  if (input.rank() != 3 && input.rank() != 4) common::stop("Conv2D only works for 3D and 4D inputs");
  const std::size_t r = input.rank();
  const std::size_t n = r == 4 ? input.dim(0) : 1, c = input.dim(r - 3), h = input.dim(r - 2), w = input.dim(r - 1);
  const auto [kh, kw] = kernel_size;
  // The padded input must be at least as large as the dilated kernel, or the unsigned subtraction
  // wraps. Height 64 with padding 1, kernel 3, dilation 1 and stride 2 gives 63 / 2 + 1 = 32.
  const std::size_t ho = (h + 2 * padding.first - dilation.first * (kh - 1) - 1) / stride.first + 1;
  const std::size_t wo = (w + 2 * padding.second - dilation.second * (kw - 1) - 1) / stride.second + 1;
  const std::size_t o = out_channels;
  TensorMut out = r == 4 ? TensorMut::heap_uninit(arenas, {n, o, ho, wo}) : TensorMut::heap_uninit(arenas, {o, ho, wo});
  // The remaining algorithm uses one group per input channel. The group count must divide both
  // input and output channels: 4 inputs, 8 outputs and 4 groups give cg = 1 and og = 2, so output
  // channel 5 reads group 2.
  const std::size_t g = algorithm == Conv2dAlgorithm::Plain ? 1 : algorithm == Conv2dAlgorithm::Grouped ? groups : c;
  const std::size_t cg = c / g, og = o / g;
  const float* x = input.data();
  for (std::size_t b = 0; b < n; ++b)
    for (std::size_t oc = 0; oc < o; ++oc) {
      const std::size_t grp = oc / og;
      for (std::size_t oy = 0; oy < ho; ++oy)
        for (std::size_t ox = 0; ox < wo; ++ox) {
          float acc = 0.0f;
          for (std::size_t ci = 0; ci < cg; ++ci)
            for (std::size_t ky = 0; ky < kh; ++ky)
              for (std::size_t kx = 0; kx < kw; ++kx) {
                // Signed, because the padding can put the position before the input: row 0 with
                // padding 1 starts at -1.
                const auto iy = static_cast<std::int64_t>(oy * stride.first + ky * dilation.first) -
                                static_cast<std::int64_t>(padding.first);
                const auto ix = static_cast<std::int64_t>(ox * stride.second + kx * dilation.second) -
                                static_cast<std::int64_t>(padding.second);
                // Positions in the padding count as zero, so they are left out of the sum.
                if (iy < 0 || ix < 0 || iy >= static_cast<std::int64_t>(h) || ix >= static_cast<std::int64_t>(w)) continue;
                const std::size_t chan = grp * cg + ci;
                const float v = x[((b * c + chan) * h + static_cast<std::size_t>(iy)) * w + static_cast<std::size_t>(ix)];
                // Each weight row is a flattened [cg, kh, kw] kernel. For a 3x3 kernel, ci = 1, ky
                // = 2, kx = 0 is column (1 * 3 + 2) * 3 + 0 = 15.
                acc += weight.at(oc * weight.stride(0) + (ci * kh + ky) * kw + kx) * v;
              }
          if (bias) acc = bias->at(oc) + acc;
          out.at_mut(((b * o + oc) * ho + oy) * wo + ox) = acc;
        }
    }
  // Must follow the loops, since x points into the input's memory. Dropping it lets the arena
  // reuse that memory for later layers.
  input = TensorMut();
  return out;
}

// Needs a rank 4 input, as dimensions 0 to 3 are read.
TensorMut BatchNorm2d::forward(Arenas& arenas, TensorMut input) const {
  const std::size_t n = input.dim(0), c = input.dim(1), plane = input.dim(2) * input.dim(3);
  TensorMut out = TensorMut::heap_uninit(arenas, input.dims());
  for (std::size_t b = 0; b < n; ++b)
    for (std::size_t ch = 0; ch < c; ++ch) {
      // Folds normalisation, scale and offset into one multiply and one add per value. Ignoring
      // eps, variance 4, weight 3, mean 2 and bias 1 give scale 1.5 and shift -2, so 6 becomes 7,
      // the same as (6 - 2) / 2 * 3 + 1. A positive eps keeps a zero variance from dividing by
      // zero.
      const float scale = (1.0f / std::sqrt(running_var.at(ch) + eps)) * weight.at(ch);
      const float shift = bias.at(ch) - running_mean.at(ch) * scale;
      for (std::size_t i = 0; i < plane; ++i) {
        const std::size_t off = (b * c + ch) * plane + i;
        out.at_mut(off) = input.at(off) * scale + shift;
      }
    }
  input = TensorMut();
  return out;
}

}  // namespace tarvo
