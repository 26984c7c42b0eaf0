#pragma once
// The per-level members of the GEMM routine (one translation unit each, see sgemm_kernels.inc).
// Each expects a problem with m, n, k > 0 whose operands and destination all have a unit stride
// in some dimension (the destination: unit row stride or m = 1).
//
// A member may take the right operand from panels packed once by its own pack_rhs (size
// packed_rhs_floats) when uses_packed_rhs says its kernel for the problem reads such panels; the
// products are the same, bit for bit, as from the operand in place.

#include "tarvo/gemm/sgemm.h"

namespace tarvo::gemm {
namespace baseline {
void sgemm_mapped(const Problem& problem, const float* packed_rhs = nullptr) noexcept;
[[nodiscard]] bool uses_packed_rhs(const Problem& problem) noexcept;
[[nodiscard]] std::size_t packed_rhs_floats(std::size_t k, std::size_t n) noexcept;
void pack_rhs(const Operand& rhs, std::size_t k, std::size_t n, float* out) noexcept;
}  // namespace baseline
namespace sse42 {
void sgemm_mapped(const Problem& problem, const float* packed_rhs = nullptr) noexcept;
[[nodiscard]] bool uses_packed_rhs(const Problem& problem) noexcept;
[[nodiscard]] std::size_t packed_rhs_floats(std::size_t k, std::size_t n) noexcept;
void pack_rhs(const Operand& rhs, std::size_t k, std::size_t n, float* out) noexcept;
}  // namespace sse42
namespace avx2 {
void sgemm_mapped(const Problem& problem, const float* packed_rhs = nullptr) noexcept;
[[nodiscard]] bool uses_packed_rhs(const Problem& problem) noexcept;
[[nodiscard]] std::size_t packed_rhs_floats(std::size_t k, std::size_t n) noexcept;
void pack_rhs(const Operand& rhs, std::size_t k, std::size_t n, float* out) noexcept;
}  // namespace avx2
namespace avx512 {
void sgemm_mapped(const Problem& problem, const float* packed_rhs = nullptr) noexcept;
[[nodiscard]] bool uses_packed_rhs(const Problem& problem) noexcept;
[[nodiscard]] std::size_t packed_rhs_floats(std::size_t k, std::size_t n) noexcept;
void pack_rhs(const Operand& rhs, std::size_t k, std::size_t n, float* out) noexcept;
}  // namespace avx512
}  // namespace tarvo::gemm
