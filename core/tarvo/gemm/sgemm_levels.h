#pragma once
// The per-level members of the GEMM routine (one translation unit each, see sgemm_kernels.inc),
// each level's as one table of the same shape. Each member expects a problem with m, n, k > 0
// whose operands and destination all have a unit stride in some dimension (the destination: unit
// row stride or m = 1).
//
// A member may take the right operand from panels packed once by its own pack_rhs (size
// packed_rhs_floats) when uses_packed_rhs says its kernel for the problem reads such panels; the
// products are the same, bit for bit, as from the operand in place.
//
// Where reads_unfolded says the member copies the left operand into panels for a problem of
// that size, sgemm_unfolded fills the panels from a convolution's volume instead of from its
// unfolded matrix (the problem's lhs is not read); the products are the same, bit for bit.

#include "tarvo/gemm/sgemm.h"

namespace tarvo::gemm {

struct LevelKernels {
  void (*sgemm_mapped)(const Problem& problem, const float* packed_rhs) noexcept;  // packed_rhs may be null
  bool (*uses_packed_rhs)(const Problem& problem) noexcept;
  std::size_t (*packed_rhs_floats)(std::size_t k, std::size_t n) noexcept;
  void (*pack_rhs)(const Operand& rhs, std::size_t k, std::size_t n, float* out) noexcept;
  bool (*reads_unfolded)(std::size_t m, std::size_t n, std::size_t k) noexcept;
  void (*sgemm_unfolded)(const Problem& problem, const UnfoldedVolume& lhs, const float* packed_rhs) noexcept;
};

namespace scalar {
extern const LevelKernels kKernels;
}
namespace sse42 {
extern const LevelKernels kKernels;
}
namespace avx2 {
extern const LevelKernels kKernels;
}
namespace avx512 {
extern const LevelKernels kKernels;
}

}  // namespace tarvo::gemm
