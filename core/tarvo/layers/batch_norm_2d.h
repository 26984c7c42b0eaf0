#pragma once
// Inference-time batch normalisation (tarvo/layers/batch_norm.h) of a [N, C, H, W] feature map
// with eps 1e-5: y = x * scale + shift. The result is a HeapArena block; the input (standard
// layout) is taken by value and released once the output is written.

#include <cstddef>

#include "tarvo/arena/arenas.h"
#include "tarvo/layers/batch_norm.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {

struct BatchNorm2d : BatchNorm {
  [[nodiscard]] static Built<BatchNorm2d> create(const Tensor& weight, const Tensor& bias,
                                                 const Tensor& running_mean, const Tensor& running_var,
                                                 std::size_t num_features);

  [[nodiscard]] TensorMut forward(Arenas& arenas, TensorMut input) const;
};

}  // namespace tarvo
