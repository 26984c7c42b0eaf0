#pragma once
// The engine's one matrix product: destination = lhs x rhs.
//
//   matmul(x, weight, out);  // x [M, K], weight [K, N], out [M, N]; any strides, out overwritten
//
// Only dimensions 0 and 1 of each operand count (M = lhs dim 0, K = lhs dim 1, N = rhs dim 1);
// rhs dimension 0 and the destination's dimensions are not compared with them. Strides are read
// as signed element steps. The problem goes to the GEMM routine (tarvo/gemm/sgemm.h) in one call:
// transposed (dst^T = rhs^T lhs^T) unless the destination's row stride is strictly the smaller
// in magnitude, and with every index whose destination stride is negative reversed for both
// tensors carrying it, so that the routine sees non-negative destination strides and a
// non-negative left-operand stride along the sum. No operand is copied.
//
// Stops: an operand of rank below 2 ("matmul operand has fewer than two dimensions", checked
// lhs, rhs, destination); an operand whose elements, as its strides place them for this product,
// do not all lie inside [data, data + len) ("matmul operand reaches outside its data") — so a
// weight that does not cover the configured shape is never read out of bounds.

#include <cstddef>

#include "tarvo/gemm/sgemm.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {

void matmul(const Tensor& lhs, const Tensor& rhs, TensorMut& destination);

// A left factor that stays the same across products (a layer's weight W in W x columns), packed
// once for the routine: with a destination whose column stride is the smaller, the routine gets
// the transposed problem, where W is its right operand. Packing allocates (build time only).
[[nodiscard]] gemm::PackedRhs pack_left_factor(const Tensor& lhs);

// matmul(lhs, rhs, destination) with lhs's packed form from pack_left_factor: the same checks and
// the same result, bit for bit; the panels are read when the routine's problem is the one they
// were packed for, else lhs in place.
void matmul(const Tensor& lhs, const Tensor& rhs, TensorMut& destination, const gemm::PackedRhs& packed_lhs);

namespace matmul_detail {

struct Matrix {
  const float* data;
  std::ptrdiff_t row_stride;
  std::ptrdiff_t col_stride;
};

// Orientation and sign normalisation of the product [m, k] x [k, n] (exposed for tests).
[[nodiscard]] gemm::Problem plan(std::size_t m, std::size_t k, std::size_t n, Matrix lhs, Matrix rhs,
                                 float* dst, std::ptrdiff_t dst_row_stride,
                                 std::ptrdiff_t dst_col_stride) noexcept;

}  // namespace matmul_detail
}  // namespace tarvo
