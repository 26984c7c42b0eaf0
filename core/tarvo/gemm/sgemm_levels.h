#pragma once
// The per-level members of the GEMM routine (one translation unit each, see sgemm_kernels.inc).
// Each expects a problem with m, n, k > 0 whose operands and destination all have a unit stride
// in some dimension (the destination: unit row stride or m = 1).

#include "tarvo/gemm/sgemm.h"

namespace tarvo::gemm {
namespace baseline {
void sgemm_mapped(const Problem& problem) noexcept;
}
namespace sse42 {
void sgemm_mapped(const Problem& problem) noexcept;
}
namespace avx2 {
void sgemm_mapped(const Problem& problem) noexcept;
}
namespace avx512 {
void sgemm_mapped(const Problem& problem) noexcept;
}
}  // namespace tarvo::gemm
