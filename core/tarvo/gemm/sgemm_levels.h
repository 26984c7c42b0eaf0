#pragma once
// The per-level members of the GEMM routine (one translation unit each, see sgemm_kernels.inc).
// Each expects a problem with m, n, k > 0 whose operands and destination all have a unit stride
// in some dimension (the destination: unit row stride or m = 1).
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
namespace baseline {
void sgemm_mapped(const Problem& problem, const float* packed_rhs = nullptr) noexcept;
[[nodiscard]] bool uses_packed_rhs(const Problem& problem) noexcept;
[[nodiscard]] std::size_t packed_rhs_floats(std::size_t k, std::size_t n) noexcept;
void pack_rhs(const Operand& rhs, std::size_t k, std::size_t n, float* out) noexcept;
[[nodiscard]] bool reads_unfolded(std::size_t m, std::size_t n, std::size_t k) noexcept;
void sgemm_unfolded(const Problem& problem, const UnfoldedVolume& lhs, const float* packed_rhs) noexcept;
}  // namespace baseline
namespace sse42 {
void sgemm_mapped(const Problem& problem, const float* packed_rhs = nullptr) noexcept;
[[nodiscard]] bool uses_packed_rhs(const Problem& problem) noexcept;
[[nodiscard]] std::size_t packed_rhs_floats(std::size_t k, std::size_t n) noexcept;
void pack_rhs(const Operand& rhs, std::size_t k, std::size_t n, float* out) noexcept;
[[nodiscard]] bool reads_unfolded(std::size_t m, std::size_t n, std::size_t k) noexcept;
void sgemm_unfolded(const Problem& problem, const UnfoldedVolume& lhs, const float* packed_rhs) noexcept;
}  // namespace sse42
namespace avx2 {
void sgemm_mapped(const Problem& problem, const float* packed_rhs = nullptr) noexcept;
[[nodiscard]] bool uses_packed_rhs(const Problem& problem) noexcept;
[[nodiscard]] std::size_t packed_rhs_floats(std::size_t k, std::size_t n) noexcept;
void pack_rhs(const Operand& rhs, std::size_t k, std::size_t n, float* out) noexcept;
[[nodiscard]] bool reads_unfolded(std::size_t m, std::size_t n, std::size_t k) noexcept;
void sgemm_unfolded(const Problem& problem, const UnfoldedVolume& lhs, const float* packed_rhs) noexcept;
}  // namespace avx2
namespace avx512 {
void sgemm_mapped(const Problem& problem, const float* packed_rhs = nullptr) noexcept;
[[nodiscard]] bool uses_packed_rhs(const Problem& problem) noexcept;
[[nodiscard]] std::size_t packed_rhs_floats(std::size_t k, std::size_t n) noexcept;
void pack_rhs(const Operand& rhs, std::size_t k, std::size_t n, float* out) noexcept;
[[nodiscard]] bool reads_unfolded(std::size_t m, std::size_t n, std::size_t k) noexcept;
void sgemm_unfolded(const Problem& problem, const UnfoldedVolume& lhs, const float* packed_rhs) noexcept;
}  // namespace avx512
}  // namespace tarvo::gemm
