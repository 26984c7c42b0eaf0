#pragma once
// Inference-time batch normalisation of [N, C] (channels last) or [N, C, L]
// (channels in the middle):
//   scale = (1 / sqrt(var + eps)) * gamma,  y = (beta - mean * scale) + x * scale,
// all in single precision in this order (the coefficients once per channel). The
// result is a HeapArena block of the input's shape; the input (standard layout)
// is taken by value and released.

#include <cstddef>

#include "tarvo/arena/arenas.h"
#include "tarvo/layers/conv_config.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {

struct BatchNorm1d {
  const Tensor* weight = nullptr;        // gamma
  const Tensor* bias = nullptr;          // beta
  const Tensor* running_mean = nullptr;  // mean
  const Tensor* running_var = nullptr;   // variance
  std::size_t num_features = 0;
  float eps = 1e-5f;

  // Refuses parameters that hold fewer than num_features values. The tensors
  // must outlive the layer.
  [[nodiscard]] static Built<BatchNorm1d> create(const Tensor& weight, const Tensor& bias,
                                                 const Tensor& running_mean, const Tensor& running_var,
                                                 std::size_t num_features, float eps);

  [[nodiscard]] TensorMut forward(Arenas& arenas, TensorMut input) const;
};

}  // namespace tarvo
