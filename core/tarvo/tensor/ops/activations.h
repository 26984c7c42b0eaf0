#pragma once
// Activation functions. The in-place tensor operations are members of `TensorMut`
// (tarvo/tensor/tensor.h: relu, leaky_relu, sigmoid, silu, tanh, apply_activation).
//
// All arithmetic is single precision, in the order written below; exp and erf are the
// platform's f32 functions. Values that are not finite pass through the formulas.

#include <cmath>
#include <cstdint>
#include <string_view>

namespace tarvo {

// Stored in model files as a u32 variant index.
enum class Activation : std::uint32_t {
  ReLU = 0,       // x if x > 0, else 0
  LeakyReLU = 1,  // x if x > 0, else 0.01 * x
  GELU = 2,       // (0.5 * x) * (erf(0.70710677 * x) + 1)
  Sigmoid = 3,    // 1 / (exp(-x) + 1)
  SiLU = 4,       // (1 / (exp(-x) + 1)) * x
  Tanh = 5,       // (exp(x) - exp(-x)) / (exp(x) + exp(-x)); -1 or 1 where that has no finite value
  Linear = 6,     // x
};

inline constexpr std::uint32_t kActivationCount = 7;

// The printed form: the variant name ("ReLU", "LeakyReLU", ...).
[[nodiscard]] std::string_view activation_name(Activation activation);

// Scalar forms, one element each; the tensor operations give exactly their bits (the flat runs
// of the exponential-based ones through the SIMD kernels of tarvo/simd/exp_kernels.h).
namespace activation_fn {
// The comparison is false for NaN and -0.0, which both become +0.0.
[[nodiscard]] inline float relu(float x) { return x > 0.0f ? x : 0.0f; }
[[nodiscard]] inline float leaky_relu(float x) { return x > 0.0f ? x : 0.01f * x; }
[[nodiscard]] inline float gelu(float x) { return (0.5f * x) * (std::erf(0.70710677f * x) + 1.0f); }
[[nodiscard]] inline float sigmoid(float x) { return 1.0f / (std::exp(-x) + 1.0f); }
[[nodiscard]] inline float silu(float x) { return (1.0f / (std::exp(-x) + 1.0f)) * x; }
}  // namespace activation_fn

}  // namespace tarvo
