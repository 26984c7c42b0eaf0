#pragma once
// The per-level members of the GRU gate kernel (one translation unit each, see
// gru_gates_kernels.inc). Arguments are checked by the dispatcher.

#include <cstddef>

namespace tarvo::gru_kernels {

struct GruGatesArgs {
  const float* gx;
  const float* gh;
  const float* b_ih;  // both null, or both pointing at 3H values
  const float* b_hh;
  float* h;
  std::ptrdiff_t rows;
  std::ptrdiff_t hidden;
};

namespace scalar {
void gru_gates(const GruGatesArgs& args) noexcept;
}
namespace sse42 {
void gru_gates(const GruGatesArgs& args) noexcept;
}
namespace avx2 {
void gru_gates(const GruGatesArgs& args) noexcept;
}
namespace avx512 {
void gru_gates(const GruGatesArgs& args) noexcept;
}

}  // namespace tarvo::gru_kernels
