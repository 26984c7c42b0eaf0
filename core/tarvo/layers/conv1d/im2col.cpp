#include <algorithm>

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/layers/conv1d/conv1d.h"
#include "tarvo/layers/layer_support.h"

namespace tarvo::conv1d {

TensorMut im2col(Arenas& arenas, TensorMut sequence, std::size_t kernel, std::size_t stride,
                 std::size_t padding, std::size_t dilation, std::size_t lout) {
  if (sequence.rank() != 2) common::stop("index out of bounds: Conv1D im2col needs a rank-2 sequence");
  const std::size_t c = sequence.dim(0), t = sequence.dim(1);
  const auto rows = common::checked_mul(c, kernel);
  if (!rows) common::stop("capacity overflow");
  TensorMut columns = TensorMut::temporary_uninit(arenas, {*rows, lout});
  if (*rows != 0 && lout != 0) {
    // Every padded position q = j*s + k*d must be computable, and every real
    // position read (c*T + q - p) must lie inside the sequence.
    const auto a = common::checked_mul(lout - 1, stride);
    const auto b = common::checked_mul(kernel - 1, dilation);
    const auto span = common::checked_mul(c, t);
    if (!a || !b || !common::checked_add(*a, *b) || !span) common::stop("capacity overflow");
    if (t != 0 && *span > sequence.len())
      common::stop("index out of bounds: Conv1D im2col read beyond the sequence");
    const float* in = sequence.data();
    float* dst = columns.data();
    for (std::size_t ch = 0; ch < c; ++ch) {
      const float* row_in = in + ch * t;
      for (std::size_t k = 0; k < kernel; ++k, dst += lout) {
        // Columns j with p <= j*s + k*d < T + p read the sequence; those before
        // and after read the padding.
        const std::size_t first = k * dilation;
        const std::size_t j0 = first >= padding ? 0 : (padding - first + stride - 1) / stride;
        const std::size_t end = t + padding;  // one past the last real padded position
        const std::size_t j1 = first >= end ? 0 : std::min(lout, (end - first + stride - 1) / stride);
        if (j0 >= j1) {
          std::fill(dst, dst + lout, 0.0f);
          continue;
        }
        std::fill(dst, dst + j0, 0.0f);
        const float* src = row_in + (j0 * stride + first - padding);
        if (stride == 1) {
          std::copy(src, src + (j1 - j0), dst + j0);
        } else {
          for (std::size_t j = j0; j < j1; ++j) dst[j] = src[(j - j0) * stride];
        }
        std::fill(dst + j1, dst + lout, 0.0f);
      }
    }
  }
  layer_support::release(sequence);
  return columns;
}

}  // namespace tarvo::conv1d
