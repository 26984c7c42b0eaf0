#pragma once
// The hyperbolic tangent of the engine, as the quotient of two f32 exponentials:
// (exp(x) - exp(-x)) / (exp(x) + exp(-x)). Where an exponential leaves the f32 range
// (|x| above about 88.72) the quotient has no finite value; the result there is -1 or 1.
// NaN stays NaN. `TensorMut::tanh` applies it in place.

#include <cmath>

namespace tarvo::activation_fn {

[[nodiscard]] inline float tanh(float x) {
  const float a = std::exp(x);
  const float b = std::exp(-x);
  // inf / inf would be NaN; the function's limit there is 1 or -1.
  if (std::isinf(a)) return 1.0f;
  if (std::isinf(b)) return -1.0f;
  return (a - b) / (a + b);
}

}  // namespace tarvo::activation_fn
