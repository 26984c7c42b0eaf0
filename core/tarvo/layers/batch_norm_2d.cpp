#include "tarvo/layers/batch_norm_2d.h"

#include <cmath>

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/layers/layer_support.h"

namespace tarvo {

Built<BatchNorm2d> BatchNorm2d::create(const Tensor& weight, const Tensor& bias, const Tensor& running_mean,
                                       const Tensor& running_var, std::size_t num_features) {
  for (const Tensor* t : {&weight, &bias, &running_mean, &running_var}) {
    if (!layer_support::holds_channels(*t, num_features)) return ConvConfigError::ParameterShape;
  }
  return BatchNorm2d{&weight, &bias, &running_mean, &running_var, num_features, 1e-5f};
}

TensorMut BatchNorm2d::forward(Arenas& arenas, TensorMut input) const {
  if (input.rank() != 4) common::stop("index out of bounds: BatchNorm2d needs a rank-4 input");
  const std::size_t n = input.dim(0), c = input.dim(1), h = input.dim(2), w = input.dim(3);
  const auto count = common::checked_product(n, c, h, w);
  if (!count) common::stop("capacity overflow");
  TensorMut output = TensorMut::heap_uninit(arenas, {n, c, h, w});
  if (*count != 0) {
    if (input.len() < *count) common::stop("range end index out of range for slice: BatchNorm2d input");
    for (const Tensor* t : {weight, bias, running_mean, running_var}) {
      if (!layer_support::holds_channels(*t, c)) common::stop("index out of bounds: BatchNorm2d parameter");
    }
    const std::size_t plane = h * w;
    const float* in = input.data();
    float* out = output.data();
    auto param = [](const Tensor* t, std::size_t ch) { return t->data()[ch * t->strides()[kMaxRank - 1]]; };
    for (std::size_t s = 0; s < n; ++s) {
      for (std::size_t ch = 0; ch < c; ++ch) {
        const float scale = (1.0f / std::sqrt(param(running_var, ch) + eps)) * param(weight, ch);
        const float shift = param(bias, ch) - param(running_mean, ch) * scale;
        const std::size_t base = (s * c + ch) * plane;
        for (std::size_t i = 0; i < plane; ++i) out[base + i] = in[base + i] * scale + shift;
      }
    }
  }
  layer_support::release(input);
  return output;
}

}  // namespace tarvo
