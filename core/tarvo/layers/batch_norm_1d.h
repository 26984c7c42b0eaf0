#pragma once
// Inference-time batch normalisation (tarvo/layers/batch_norm.h) of [N, C] (channels last) or
// [N, C, L] (channels in the middle): y = shift + x * scale, the coefficients once per channel.
// The result is a HeapArena block of the input's shape; the input (standard layout) is taken by
// value and released.

#include <cstddef>

#include "tarvo/arena/arenas.h"
#include "tarvo/layers/batch_norm.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {

struct BatchNorm1d : BatchNorm {
  [[nodiscard]] static Built<BatchNorm1d> create(const Tensor& weight, const Tensor& bias,
                                                 const Tensor& running_mean, const Tensor& running_var,
                                                 std::size_t num_features, float eps);

  [[nodiscard]] TensorMut forward(Arenas& arenas, TensorMut input) const;
};

}  // namespace tarvo
