#pragma once
// Band energies of a complex spectrum window: power per bin and frame, times the [F, E]
// filterbank, optionally on a log scale (log10(x + 1e-10) * 10 / 40).

#include "networks/common/layers.h"

namespace networks {

struct ErbFeatures {
  tarvo::Tensor filterbank;  // borrowed [F, E]
  bool log = true;

  // Spectrum [1, 2, F, T] (channel 0 real, 1 imaginary), consumed; result [1, 1, T, E] in the
  // HeapArena.
  [[nodiscard]] tarvo::TensorMut forward(tarvo::Arenas& arenas, tarvo::TensorMut spectrum) const;
};

}  // namespace networks
