/*
 * Checks shapes, strides and index arithmetic once up front, then hands each channel plane of each
 * sample to a shared pooling loop that works on raw pointers. The checks have to come first, since
 * the loop receives bare strides and sizes.
 */
#include "tarvo/layers/adaptive_max_pool_2d.h"

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/layers/layer_support.h"
#include "tarvo/layers/pool_loops.h"

namespace tarvo {

TensorMut AdaptiveMaxPool2d::forward(std::size_t out_h, std::size_t out_w, Arenas& arenas, TensorMut input) {
  const std::size_t rank = input.rank();
  if (rank != 3 && rank != 4)
    common::stop("internal error: entered unreachable code: input dimensionality was checked above");
  const std::size_t n = rank == 4 ? input.dim(0) : 1;
  // Counted from the last dimension, so volumes and batches share the code; a volume is a batch of
  // one.
  const std::size_t c = input.dim(rank - 3), h = input.dim(rank - 2), w = input.dim(rank - 1);
  TensorMut output = rank == 4 ? TensorMut::heap_uninit(arenas, {n, c, out_h, out_w})
                               : TensorMut::heap_uninit(arenas, {c, out_h, out_w});
  // An empty output needs no window, so it is valid even when the input has no rows or columns.
  if (n != 0 && c != 0 && out_h != 0 && out_w != 0) {
    // A window's first element lies outside an input without rows or columns.
    if (h == 0 || w == 0) common::stop("index out of bounds: AdaptiveMaxPool2d window outside the input");
    const auto end = layer_support::extent(input);
    if (!end || *end > input.len()) common::stop("index out of bounds: AdaptiveMaxPool2d input");
    // The window bounds form (i+1)*H + out_h - 1 for i < out_h.
    const auto bounds_fit = [](std::size_t out, std::size_t in) {
      // With H = 5 and out_h = 3 the largest numerator is 3*5 + 2 = 17; the test covers 18, one
      // more than needed.
      const auto product = common::checked_mul(out, in);
      return product && common::checked_add(*product, out);
    };
    if (!bounds_fit(out_h, h) || !bounds_fit(out_w, w)) common::stop("capacity overflow");
    const std::size_t sn = rank == 4 ? input.stride(0) : 0;
    const std::size_t sc = input.stride(rank - 3), sh = input.stride(rank - 2), sw = input.stride(rank - 1);
    const std::size_t out_plane = out_h * out_w;
    for (std::size_t s = 0; s < n; ++s) {
      for (std::size_t ch = 0; ch < c; ++ch) {
        // Input planes are found through strides, output planes are packed: with c = 3 and 2x2
        // outputs, sample 1, channel 2 starts at (1*3 + 2)*4 = 20.
        pool_loops::adaptive_max_pool_plane(input.data() + s * sn + ch * sc, sh, sw, h, w, out_h, out_w,
                                            output.data() + (s * c + ch) * out_plane);
      }
    }
  }
  layer_support::release(input);
  return output;
}

}  // namespace tarvo
