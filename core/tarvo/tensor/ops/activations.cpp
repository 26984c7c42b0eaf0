#include "tarvo/tensor/ops/activations.h"

#include <cmath>

#include "tarvo/tensor/ops/strided_walk.h"
#include "tarvo/tensor/ops/tanh.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {

std::string_view activation_name(Activation activation) {
  switch (activation) {
    case Activation::ReLU: return "ReLU";
    case Activation::LeakyReLU: return "LeakyReLU";
    case Activation::GELU: return "GELU";
    case Activation::Sigmoid: return "Sigmoid";
    case Activation::SiLU: return "SiLU";
    case Activation::Tanh: return "Tanh";
    case Activation::Linear: return "Linear";
  }
  return "unknown";
}

namespace activation_fn {

// The comparison is false for NaN and -0.0, which both become +0.0.
float relu(float x) { return x > 0.0f ? x : 0.0f; }
float leaky_relu(float x) { return x > 0.0f ? x : 0.01f * x; }
float gelu(float x) { return (0.5f * x) * (std::erf(0.70710677f * x) + 1.0f); }
float sigmoid(float x) { return 1.0f / (std::exp(-x) + 1.0f); }
float silu(float x) { return (1.0f / (std::exp(-x) + 1.0f)) * x; }

}  // namespace activation_fn

namespace {

// One flat run over `len` elements for standard layout, else a walk through the strides that
// touches the view's own elements only.
template <typename F>
void apply_in_place(TensorMut& t, F f) {
  float* data = t.data();
  if (t.is_standard_layout()) {
    const std::size_t n = t.len();
    for (std::size_t i = 0; i < n; ++i) data[i] = f(data[i]);
    return;
  }
  const std::size_t len = t.len();
  detail::for_each_offset(t, [&](std::size_t offset) {
    detail::check_index(offset, len);
    data[offset] = f(data[offset]);
  });
}

}  // namespace

void TensorMut::relu() { apply_in_place(*this, activation_fn::relu); }
void TensorMut::leaky_relu() { apply_in_place(*this, activation_fn::leaky_relu); }
void TensorMut::sigmoid() { apply_in_place(*this, activation_fn::sigmoid); }
void TensorMut::silu() { apply_in_place(*this, activation_fn::silu); }
void TensorMut::tanh() { apply_in_place(*this, activation_fn::tanh); }

void TensorMut::apply_activation(Activation activation) {
  switch (activation) {
    case Activation::ReLU: return relu();
    case Activation::LeakyReLU: return leaky_relu();
    case Activation::GELU: return apply_in_place(*this, activation_fn::gelu);
    case Activation::Sigmoid: return sigmoid();
    case Activation::SiLU: return silu();
    case Activation::Tanh: return tanh();
    case Activation::Linear: return;
  }
}

}  // namespace tarvo
