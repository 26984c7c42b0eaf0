#include "tarvo/tensor/ops/tanh.h"

#include <cmath>

namespace tarvo::activation_fn {

float tanh(float x) {
  const float a = std::exp(x);
  const float b = std::exp(-x);
  // Above about 88.72 in magnitude one exponential is infinite and the quotient would be
  // inf / inf = NaN; the function's limit there is 1 or -1.
  if (std::isinf(a)) return 1.0f;
  if (std::isinf(b)) return -1.0f;
  return (a - b) / (a + b);
}

}  // namespace tarvo::activation_fn
