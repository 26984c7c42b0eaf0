#pragma once
// Activation functions. The in-place tensor operations are members of `TensorMut`
// (tarvo/tensor/tensor.h: relu, leaky_relu, sigmoid, silu, tanh, apply_activation); the scalar
// forms they give the bits of are in tarvo/simd/activation_fn.h.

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

}  // namespace tarvo
