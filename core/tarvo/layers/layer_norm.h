#pragma once
// Layer normalisation over the last dimension (the attention pooling head's input norm).
//
//   y_i = ((x_i - mean) * s) * weight_i + bias_i,  s = 1 / sqrt(var + eps)
//
// per run of D consecutive elements, in single precision with r = 1 / (f32)D formed once:
// mean = (sum x_i in index order) * r, var = (sum (x_i - mean)^2 in index order) * r (the
// population variance). Without a weight the factor is left out, without a bias the term.

#include <cstddef>

#include "tarvo/layers/built.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {

class Arenas;

class LayerNorm {
 public:
  // A norm over the last dimension of width `size`; weight and bias (each optional) are borrowed
  // and must hold `size` values in standard layout.
  [[nodiscard]] static Built<LayerNorm> create(std::size_t size, const Tensor* weight, const Tensor* bias,
                                               float eps);

  // The input (standard layout) normalised row by row into a new HeapArena block of its shape;
  // the input is released afterwards. A size of 0 stops the process.
  [[nodiscard]] TensorMut forward(Arenas& arenas, Tensor input) const;

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] float eps() const { return eps_; }

 private:
  LayerNorm() = default;

  std::size_t size_ = 0;
  // Borrowed views of the model's tensors (null when absent).
  const float* weight_ = nullptr;
  const float* bias_ = nullptr;
  float eps_ = 1e-5f;
};

}  // namespace tarvo
