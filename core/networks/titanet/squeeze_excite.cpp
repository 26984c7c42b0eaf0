/*
 * Scales each channel by a gate computed from that channel's mean and those of the other channels
 * in the sample. create builds the two linear layers, and forward averages over time, runs the
 * means through them and multiplies the input by the result. The input has to stay alive until the
 * last step, since it is read once for the means and again for the scaling.
 */
#include "networks/titanet/squeeze_excite.h"

#include "common/stop.h"
#include "networks/common/layers.h"
#include "tarvo/arena/arenas.h"

namespace networks {
using tarvo::Arenas;
using tarvo::BuildError;
using tarvo::Built;
using tarvo::TensorMut;

Built<SqueezeExcite> SqueezeExcite::create(const Conv1dParams& se_conv1, const Conv1dParams& se_conv2,
                                           std::size_t channels, std::size_t hidden) {
  if (channels == 0 || hidden == 0) {
    return BuildError{"squeeze-and-excitation: zero width"};
  }
  // A convolution of width 1 over a single time step is a linear map, so the convolution records
  // can serve as linear weights.
  auto a = checked::linear(se_conv1, channels, hidden, "squeeze-and-excitation se_conv1");
  if (!a) return a.error();
  auto b = checked::linear(se_conv2, hidden, channels, "squeeze-and-excitation se_conv2");
  if (!b) return b.error();
  return SqueezeExcite(std::move(*a), std::move(*b), channels);
}

TensorMut SqueezeExcite::forward(Arenas& arenas, TensorMut x) const {
  if (x.rank() != 3) common::stop("squeeze-and-excitation input must be [N, C, T]");
  if (!x.is_standard_layout()) common::stop("squeeze-and-excitation input must be in standard layout");
  const std::size_t n = x.dim(0);
  const std::size_t c = x.dim(1);
  const std::size_t t = x.dim(2);
  const std::size_t rows = n * c;
  if (x.len() < rows * t) common::stop("squeeze-and-excitation input shorter than its shape");
  const float tf = static_cast<float>(t);
  const float* xv = x.data();
  // 1. Mean over time per channel (0/0 for T = 0, as the formula gives).
  TensorMut s = TensorMut::temporary_uninit(arenas, {rows});
  float* sv = s.data();
  for (std::size_t r = 0; r < rows; ++r) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < t; ++i) sum += xv[r * t + i];
    // Means lie in sample order, C per sample, which is what lets the buffer be seen as [N, 1, C]
    // below.
    sv[r] = sum / tf;
  }
  // 2. Gate [N, 1, C].
  TensorMut hidden = se_conv1_.forward(arenas, s.view_as_mut({n, 1, c}));
  hidden.relu();
  TensorMut g = se_conv2_.forward(arenas, std::move(hidden));
  g.sigmoid();
  // The scaling loop reads one gate per row through a raw pointer.
  if (g.numel() != rows) common::stop("squeeze-and-excitation gate does not match the channels");
  // 3. Scale every channel.
  TensorMut y = TensorMut::heap_uninit(arenas, {n, c, t});
  float* yv = y.data();
  const float* gv = g.data();
  // Row {1, 3} with gate 0.5 becomes {0.5, 1.5}. For T = 0 the inner loop is empty, so the
  // undefined mean reaches no output.
  for (std::size_t r = 0; r < rows; ++r) {
    const float gate = gv[r];
    for (std::size_t i = 0; i < t; ++i) yv[r * t + i] = xv[r * t + i] * gate;
  }
  // 4. x, the gate and the intermediate go first, then the slot s.
  x = TensorMut();
  g = TensorMut();
  s = TensorMut();
  return y;
}

}  // namespace networks
