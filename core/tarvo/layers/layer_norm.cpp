/*
 * Normalises runs of d consecutive values to zero mean and unit variance, then applies the
 * optional weight and bias. create validates both vectors once and keeps bare pointers, which
 * forward indexes unchecked for every row.
 */
#include "tarvo/layers/layer_norm.h"

#include <algorithm>
#include <cmath>

#include "common/stop.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/layers/layer_support.h"

namespace tarvo {

Built<LayerNorm> LayerNorm::create(std::size_t size, const Tensor* weight, const Tensor* bias, float eps) {
  if (size == 0) return build_error("layer norm over an empty feature dimension");
  if (weight != nullptr && !layer_support::is_vector(*weight, size))
    return build_error("layer norm weight does not hold %zu values", size);
  if (bias != nullptr && !layer_support::is_vector(*bias, size))
    return build_error("layer norm bias does not hold %zu values", size);
  LayerNorm norm;
  norm.size_ = size;
  // The pointer carries no length; the check above is what guarantees size values behind it. Null
  // means the step is skipped.
  norm.weight_ = weight != nullptr ? weight->data() : nullptr;
  norm.bias_ = bias != nullptr ? bias->data() : nullptr;
  norm.eps_ = eps;
  return norm;
}

TensorMut LayerNorm::forward(Arenas& arenas, Tensor input) const {
  const std::size_t d = size_;
  // A size of zero would divide by zero when the rows are counted.
  if (d == 0) common::stop("chunk size must be non-zero");
  if (!input.is_standard_layout()) common::stop("layer norm input must be in standard layout");
  TensorMut out = TensorMut::heap_uninit(arenas, input.dims());
  // Rows are whole runs of d elements of both tensors.
  const std::size_t elements = std::min(input.numel(), input.len());
  // An input of shape [2, 3, 4] with d = 4 gives 24 / 4 = 6 rows.
  const std::size_t rows = elements / d;
  const float r = 1.0f / static_cast<float>(d);
  const float* x = input.data();
  float* y = out.data();
  for (std::size_t row = 0; row < rows; ++row) {
    const float* xr = x + row * d;
    float* yr = y + row * d;
    float sum = 0.0f;
    for (std::size_t i = 0; i < d; ++i) sum += xr[i];
    const float mean = sum * r;
    float sq = 0.0f;
    for (std::size_t i = 0; i < d; ++i) {
      const float c = xr[i] - mean;
      sq += c * c;
    }
    const float var = sq * r;
    // A constant row has variance near 0, and a positive eps keeps the scale finite. For the row
    // 1, 3 the mean is 2 and the variance 1, so the results are close to -1 and 1.
    const float s = 1.0f / std::sqrt(var + eps_);
    for (std::size_t i = 0; i < d; ++i) {
      float v = (xr[i] - mean) * s;
      if (weight_ != nullptr) v = v * weight_[i];
      if (bias_ != nullptr) v = v + bias_[i];
      yr[i] = v;
    }
  }
  return out;
}

}  // namespace tarvo
