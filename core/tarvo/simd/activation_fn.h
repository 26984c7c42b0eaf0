#pragma once
// The scalar forms of the activations, one element each. The in-place tensor operations
// (`TensorMut::relu`, ..., tarvo/tensor/ops/activations.h) give exactly their bits, the flat runs
// of the rectifiers through the element-wise passes of elementwise.h, those of the
// exponential-based ones through the kernels of exp_kernels.h, which reproduce these forms and
// call them where the process's expf is neither of libm's.
//
// All arithmetic is single precision, in the order written below; exp and erf are the
// platform's f32 functions. Values that are not finite pass through the formulas.

#include <cmath>

namespace tarvo::activation_fn {

// The comparison is false for NaN and -0.0, which both become +0.0.
[[nodiscard]] inline float relu(float x) { return x > 0.0f ? x : 0.0f; }
[[nodiscard]] inline float leaky_relu(float x) { return x > 0.0f ? x : 0.01f * x; }
[[nodiscard]] inline float gelu(float x) { return (0.5f * x) * (std::erf(0.70710677f * x) + 1.0f); }
[[nodiscard]] inline float sigmoid(float x) { return 1.0f / (std::exp(-x) + 1.0f); }
[[nodiscard]] inline float silu(float x) { return (1.0f / (std::exp(-x) + 1.0f)) * x; }

// The hyperbolic tangent of the engine, as the quotient of two f32 exponentials:
// (exp(x) - exp(-x)) / (exp(x) + exp(-x)). Where an exponential leaves the f32 range
// (|x| above about 88.72) the quotient has no finite value; the result there is -1 or 1.
// NaN stays NaN.
[[nodiscard]] inline float tanh(float x) {
  const float a = std::exp(x);
  const float b = std::exp(-x);
  // inf / inf would be NaN; the function's limit there is 1 or -1.
  if (std::isinf(a)) return 1.0f;
  if (std::isinf(b)) return -1.0f;
  return (a - b) / (a + b);
}

}  // namespace tarvo::activation_fn
