/*
 * Normalises a rank-4 batch by working out scale and shift for up to 64 channels at a time and
 * applying them to those channels' planes in every sample through the SIMD kernels. Input and
 * output are both indexed as packed [n, c, h, w] data, so the length check in forward must precede
 * the pointer arithmetic.
 */
#include "tarvo/layers/batch_norm_2d.h"

#include <algorithm>
#include <utility>

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/layers/layer_support.h"
#include "tarvo/simd/elementwise.h"

namespace tarvo {

Built<BatchNorm2d> BatchNorm2d::create(const Tensor& weight, const Tensor& bias, const Tensor& running_mean,
                                       const Tensor& running_var, std::size_t num_features) {
  // eps is fixed here; unlike BatchNorm1d::create, this one takes no eps from the caller.
  auto shared = BatchNorm::create(weight, bias, running_mean, running_var, num_features, 1e-5f);
  if (!shared) return std::move(shared).error();
  return BatchNorm2d{*shared};
}

TensorMut BatchNorm2d::forward(Arenas& arenas, TensorMut input) const {
  if (input.rank() != 4) common::stop("index out of bounds: BatchNorm2d needs a rank-4 input");
  const std::size_t n = input.dim(0), c = input.dim(1), h = input.dim(2), w = input.dim(3);
  const auto count = common::checked_product(n, c, h, w);
  if (!count) common::stop("capacity overflow");
  TensorMut output = TensorMut::heap_uninit(arenas, {n, c, h, w});
  // An empty batch skips the parameter checks as well, and still returns a tensor of the input's
  // shape.
  if (*count != 0) {
    if (input.len() < *count) common::stop("range end index out of range for slice: BatchNorm2d input");
    for (const Tensor* t : {weight, bias, running_mean, running_var}) {
      if (!layer_support::holds_channels(*t, c)) common::stop("index out of bounds: BatchNorm2d parameter");
    }
    const std::size_t plane = h * w;
    const float* in = input.data();
    float* out = output.data();
    auto param = [](const Tensor* t, std::size_t ch) { return t->data()[ch * t->strides()[kMaxRank - 1]]; };
    // Channels in blocks: the block's parameters gathered (the vectors may have any stride), its
    // coefficients computed once, then its planes in every sample.
    const elementwise::Kernels& k = elementwise::kernels();
    // Sizes the six stack arrays below, so gathering parameters needs no heap memory however many
    // channels there are.
    constexpr std::size_t kBlock = 64;
    float var[kBlock], gamma[kBlock], beta[kBlock], mean[kBlock], scale[kBlock], shift[kBlock];
    for (std::size_t c0 = 0; c0 < c; c0 += kBlock) {
      // The last block may be short: 100 channels run as 64 and then 36.
      const std::size_t m = std::min(kBlock, c - c0);
      for (std::size_t j = 0; j < m; ++j) {
        var[j] = param(running_var, c0 + j);
        gamma[j] = param(weight, c0 + j);
        beta[j] = param(bias, c0 + j);
        mean[j] = param(running_mean, c0 + j);
      }
      // Must precede the sample loop, which reuses these coefficients for every sample.
      k.batch_norm_coefficients(var, gamma, beta, mean, eps, scale, shift, m);
      for (std::size_t s = 0; s < n; ++s) {
        // With c = 100, c0 = 64 and planes of 80 values, sample 1 starts at (100 + 64)*80 = 13120.
        // The block's m planes follow one another from there, so one kernel call covers them.
        const std::size_t base = (s * c + c0) * plane;
        k.scale_shift_rows(in + base, scale, shift, out + base, m, plane);
      }
    }
  }
  layer_support::release(input);
  return output;
}

}  // namespace tarvo
