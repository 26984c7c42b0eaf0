#include "tarvo/tensor/ops/activations.h"

#include <cmath>

#include "tarvo/simd/activation_fn.h"
#include "tarvo/simd/elementwise.h"
#include "tarvo/simd/exp_kernels.h"
#include "tarvo/tensor/ops/strided_walk.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {

std::string_view activation_name(Activation activation) {
  switch (activation) {
    case Activation::ReLU:
      return "ReLU";
    case Activation::LeakyReLU:
      return "LeakyReLU";
    case Activation::GELU:
      return "GELU";
    case Activation::Sigmoid:
      return "Sigmoid";
    case Activation::SiLU:
      return "SiLU";
    case Activation::Tanh:
      return "Tanh";
    case Activation::Linear:
      return "Linear";
  }
  return "unknown";
}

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

// ReLU and LeakyReLU: a flat run goes through the element-wise passes, which select per lane and
// give the scalar forms' bits (tarvo/simd/elementwise.h); a strided view takes the scalar forms
// one element at a time.
void TensorMut::relu() {
  if (!is_standard_layout()) return apply_in_place(*this, [](float x) { return activation_fn::relu(x); });
  elementwise::kernels().relu(data_, len_);
}

void TensorMut::leaky_relu() {
  if (!is_standard_layout())
    return apply_in_place(*this, [](float x) { return activation_fn::leaky_relu(x); });
  elementwise::kernels().leaky_relu(data_, len_);
}

// The exponential-based activations: a flat run goes through the SIMD kernels, which give the
// scalar formulas' bits (tarvo/simd/exp_kernels.h); a strided view takes the formulas one
// element at a time.
void TensorMut::sigmoid() {
  if (is_standard_layout()) return apply_exp_function(ExpFunction::Sigmoid, {data_, len_}, {data_, len_});
  apply_in_place(*this, [](float x) { return activation_fn::sigmoid(x); });
}
void TensorMut::silu() {
  if (is_standard_layout()) return apply_exp_function(ExpFunction::SiLU, {data_, len_}, {data_, len_});
  apply_in_place(*this, [](float x) { return activation_fn::silu(x); });
}
void TensorMut::tanh() {
  if (is_standard_layout()) return apply_exp_function(ExpFunction::Tanh, {data_, len_}, {data_, len_});
  apply_in_place(*this, [](float x) { return activation_fn::tanh(x); });
}

void TensorMut::apply_activation(Activation activation) {
  switch (activation) {
    case Activation::ReLU:
      return relu();
    case Activation::LeakyReLU:
      return leaky_relu();
    case Activation::GELU:
      return apply_in_place(*this, [](float x) { return activation_fn::gelu(x); });
    case Activation::Sigmoid:
      return sigmoid();
    case Activation::SiLU:
      return silu();
    case Activation::Tanh:
      return tanh();
    case Activation::Linear:
      return;
  }
}

}  // namespace tarvo
