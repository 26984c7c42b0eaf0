#pragma once
// The hyperbolic tangent of the engine, as the quotient of two f32 exponentials:
// (exp(x) - exp(-x)) / (exp(x) + exp(-x)). Where an exponential leaves the f32 range
// (|x| above about 88.72) the quotient has no finite value; the result there is -1 or 1.
// NaN stays NaN. `TensorMut::tanh` applies it in place.

namespace tarvo::activation_fn {

[[nodiscard]] float tanh(float x);

}  // namespace tarvo::activation_fn
