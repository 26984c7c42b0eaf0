#pragma once
// The multi-frame complex (deep) filter: for every batch row and bin, the sum over taps k of
// coefficient k times spectrum frame k, in complex arithmetic.

#include "tarvo/tensor/tensor.h"

namespace networks {

struct ComplexSpectrogramFilter {
  // spectrum and coefficients: [B, 2, F, N] (channel 0 real, 1 imaginary), each read through its
  // own strides; B, F and N come from the spectrum. Result [B, 2, F, 1] in the HeapArena. Both
  // inputs are consumed (coefficients first).
  [[nodiscard]] static tarvo::TensorMut forward(tarvo::Arenas& arenas, tarvo::TensorMut spectrum,
                                                tarvo::TensorMut coefficients);
};

}  // namespace networks
