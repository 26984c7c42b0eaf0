#pragma once
// Inference-time batch normalisation of a [N, C, H, W] feature map with the
// per-channel statistics stored in the model:
//   scale = (1 / sqrt(var + eps)) * gamma,  shift = beta - mean * scale,
//   y = x * scale + shift,
// all in single precision in this order. The result is a HeapArena block; the
// input (standard layout) is taken by value and released once the output is written.

#include <cstddef>

#include "tarvo/arena/arenas.h"
#include "tarvo/layers/conv_config.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {

struct BatchNorm2d {
  const Tensor* weight = nullptr;        // gamma
  const Tensor* bias = nullptr;          // beta
  const Tensor* running_mean = nullptr;  // mean
  const Tensor* running_var = nullptr;   // variance
  std::size_t num_features = 0;
  float eps = 1e-5f;

  // Refuses parameters that hold fewer than num_features values. The tensors
  // must outlive the layer.
  [[nodiscard]] static Built<BatchNorm2d> create(const Tensor& weight, const Tensor& bias,
                                                 const Tensor& running_mean, const Tensor& running_var,
                                                 std::size_t num_features);

  [[nodiscard]] TensorMut forward(Arenas& arenas, TensorMut input) const;
};

}  // namespace tarvo
