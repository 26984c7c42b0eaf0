#pragma once
// What inference-time batch normalisation holds, whatever the shape of its input: the
// per-channel statistics and affine parameters borrowed from the model, and eps. Per channel,
//   scale = (1 / sqrt(var + eps)) * gamma,  shift = beta - mean * scale,
// in single precision in this order; BatchNorm1d and BatchNorm2d apply them to their inputs.

#include <cstddef>

#include "tarvo/layers/built.h"
#include "tarvo/layers/conv_config.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {

struct BatchNorm {
  const Tensor* weight = nullptr;        // gamma
  const Tensor* bias = nullptr;          // beta
  const Tensor* running_mean = nullptr;  // mean
  const Tensor* running_var = nullptr;   // variance
  std::size_t num_features = 0;
  float eps = 1e-5f;

  // Refuses parameters that hold fewer than num_features values
  // (ConvConfigError::ParameterShape). The tensors must outlive the layer.
  [[nodiscard]] static Built<BatchNorm> create(const Tensor& weight, const Tensor& bias,
                                               const Tensor& running_mean, const Tensor& running_var,
                                               std::size_t num_features, float eps);
};

}  // namespace tarvo
