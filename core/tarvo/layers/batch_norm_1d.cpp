/*
 * Normalises each channel of each sample with one scale and one shift derived from the stored
 * statistics. create leaves the parameter check to BatchNorm; forward checks again against the
 * channels of the actual input, then writes a new tensor and releases the input.
 */
#include "tarvo/layers/batch_norm_1d.h"

#include <cmath>
#include <utility>

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/layers/layer_support.h"

namespace tarvo {

Built<BatchNorm1d> BatchNorm1d::create(const Tensor& weight, const Tensor& bias, const Tensor& running_mean,
                                       const Tensor& running_var, std::size_t num_features, float eps) {
  auto shared = BatchNorm::create(weight, bias, running_mean, running_var, num_features, eps);
  if (!shared) return std::move(shared).error();
  return BatchNorm1d{*shared};
}

TensorMut BatchNorm1d::forward(Arenas& arenas, TensorMut input) const {
  const std::size_t rank = input.rank();
  const auto dims = input.dims();
  // Dimensions the input lacks count as 1, so the product is the element count whatever the rank.
  const auto count = common::checked_product(dims.size() > 0 ? dims[0] : 1, dims.size() > 1 ? dims[1] : 1,
                                             dims.size() > 2 ? dims[2] : 1, dims.size() > 3 ? dims[3] : 1);
  if (!count) common::stop("capacity overflow");
  TensorMut output = TensorMut::heap_uninit(arenas, dims);
  if (rank != 2 && rank != 3) {
    common::stop("internal error: entered unreachable code: input rank is checked above");
  }
  // A rank-2 input is handled as length 1, one value per channel.
  const std::size_t n = dims[0], c = dims[1], l = rank == 3 ? dims[2] : 1;
  if (*count != 0) {
    if (input.len() < *count) common::stop("index out of bounds: BatchNorm1d input");
    // num_features is not compared with the input, so the parameters are tested against c, the
    // range the loop really indexes.
    for (const Tensor* t : {weight, bias, running_mean, running_var}) {
      if (!layer_support::holds_channels(*t, c)) common::stop("index out of bounds: BatchNorm1d parameter");
    }
    // Steps by the stride of the last dimension, so a parameter vector need not be contiguous.
    auto param = [](const Tensor* t, std::size_t ch) { return t->data()[ch * t->strides()[kMaxRank - 1]]; };
    const float* in = input.data();
    float* out = output.data();
    for (std::size_t s = 0; s < n; ++s) {
      for (std::size_t ch = 0; ch < c; ++ch) {
        const std::size_t base = (s * c + ch) * l;
        // Once per channel: the same operations on the same values give the same bits each time.
        const float scale = (1.0f / std::sqrt(param(running_var, ch) + eps)) * param(weight, ch);
        // With var 4, gamma 2, beta 1, mean 3 and eps negligible, scale is 1 and shift is -2, so
        // an input of 5 becomes 3.
        const float shift = param(bias, ch) - param(running_mean, ch) * scale;
        for (std::size_t i = base; i < base + l; ++i) out[i] = shift + in[i] * scale;
      }
    }
  }
  layer_support::release(input);
  return output;
}

}  // namespace tarvo
