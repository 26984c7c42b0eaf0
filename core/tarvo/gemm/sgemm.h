#pragma once
// The f32 GEMM routine behind `matmul`: dst = lhs x rhs on raw pointers with arbitrary row and
// column strides (in elements, any sign). The destination is overwritten, never read.
//
// Inside, Eigen 3.4's block-panel kernels run on the operands in place: an operand with a unit
// stride in one dimension is read as a row- or column-major matrix with its other stride as the
// leading dimension; a product where some operand has no unit stride runs a plain loop. One copy
// of the kernels is compiled per SIMD level; the copy of the process-wide level runs.
//
// Memory: packing panels come from one buffer per thread, allocated on the thread's first
// general product and grown when a larger product needs more. Nothing else allocates.

#include <cstddef>
#include <vector>

#include "tarvo/simd/level.h"

namespace tarvo::gemm {

struct Operand {
  const float* data;
  std::ptrdiff_t row_stride;
  std::ptrdiff_t col_stride;
};

// dst[i, j] = sum over p < k of lhs[i, p] * rhs[p, j] for i < m, j < n; element (i, j) of a
// matrix lives at data + i * row_stride + j * col_stride.
struct Problem {
  std::size_t m;
  std::size_t n;
  std::size_t k;
  float* dst;
  std::ptrdiff_t dst_row_stride;
  std::ptrdiff_t dst_col_stride;
  Operand lhs;
  Operand rhs;
};

// Runs the product with the kernels of the process-wide SIMD level.
void sgemm(const Problem& problem) noexcept;

// The same with the kernels of a given level (tests and benchmarks; the level must be one the
// machine has).
void sgemm_at(SimdLevel level, const Problem& problem) noexcept;

// A right operand that stays the same across products (a layer's weight), packed once into the
// panels the kernels of one level read, so that no product repacks it. Packing allocates: do it
// when the layer is built. A product uses the panels only when its right operand is the one
// packed (same data, strides and extents) and it runs at the packing level with a kernel that
// reads panels; otherwise it reads the operand in place. The result is the same either way, bit
// for bit: the panels hold the same values, summed in the same order.
struct PackedRhs {
  SimdLevel level = SimdLevel::None;
  Operand source{nullptr, 0, 0};
  std::size_t k = 0;
  std::size_t n = 0;
  std::vector<float> panels;  // empty: nothing packed

  // Packs the k x n operand for the kernels of `level` (default: the process-wide level).
  [[nodiscard]] static PackedRhs pack(const Operand& rhs, std::size_t k, std::size_t n);
  [[nodiscard]] static PackedRhs pack_at(SimdLevel level, const Operand& rhs, std::size_t k, std::size_t n);

  [[nodiscard]] bool packs(const Problem& problem) const noexcept;
};

// sgemm with a packed right operand (used when it fits the problem, see PackedRhs).
void sgemm(const Problem& problem, const PackedRhs& rhs) noexcept;
void sgemm_at(SimdLevel level, const Problem& problem, const PackedRhs& rhs) noexcept;

// The unfolded input of a convolution as a left operand that is never written out: the
// [out_h * out_w, channels * kernel_h * kernel_w] matrix whose element (i, p), with
// i = oy * out_w + ox and p = (ch * kernel_h + ky) * kernel_w + kx, is
//   data[ch, oy * stride_h + ky * dilation_h - pad_h, ox * stride_w + kx * dilation_w - pad_w]
// of a dense [channels, height, width] volume, and zero where that index lies outside it. Every
// output position must reach into the padded volume (out_h, out_w as a convolution computes
// them).
struct UnfoldedVolume {
  const float* data;
  std::size_t channels, height, width;
  std::size_t kernel_h, kernel_w;
  std::size_t stride_h, stride_w;
  std::size_t pad_h, pad_w;
  std::size_t dilation_h, dilation_w;
  std::size_t out_h, out_w;
};

// Whether sgemm_unfolded_at runs a problem (m = out_h * out_w rows) at this level: where the
// level's kernel copies the left operand into packing panels anyway (enough rows and columns, a
// column-major destination, a right operand with a unit stride), it can fill them from the volume.
[[nodiscard]] bool reads_unfolded_at(SimdLevel level, const Problem& problem) noexcept;

// dst = U x rhs for the unfolded volume U, with the problem's extents, destination and right
// operand (its lhs is not read), where reads_unfolded_at holds (elsewhere it does nothing). The
// result is sgemm_at's on the unfolded matrix with the same packed right operand, bit for bit:
// the panels hold the same values and the sums run in the same order.
void sgemm_unfolded_at(SimdLevel level, const Problem& problem, const UnfoldedVolume& lhs,
                       const PackedRhs& rhs) noexcept;

// The plain triple loop every product falls back to when an operand has no unit stride
// (accumulates in f32, p ascending).
void sgemm_plain(const Problem& problem) noexcept;

// Per-thread packing memory: a 64-byte aligned buffer of at least `floats` elements, valid until
// the next call on the same thread. Used by the level kernels.
[[nodiscard]] float* thread_scratch(std::size_t floats) noexcept;

}  // namespace tarvo::gemm
