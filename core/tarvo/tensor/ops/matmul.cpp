#include "tarvo/tensor/ops/matmul.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "common/checked.h"
#include "common/stop.h"

namespace tarvo {
namespace matmul_detail {
namespace {

std::size_t magnitude(std::ptrdiff_t s) {
  return s < 0 ? std::size_t{0} - static_cast<std::size_t>(s) : static_cast<std::size_t>(s);
}

}  // namespace

gemm::Problem plan(std::size_t m, std::size_t k, std::size_t n, Matrix a, Matrix b, float* dst,
                   std::ptrdiff_t drs, std::ptrdiff_t dcs) noexcept {
  // The routine gets the destination with its smaller stride along rows; equal strides (a
  // [1, 1] destination, for one) count as row-major and take the transposed problem.
  if (!(magnitude(drs) < magnitude(dcs))) {
    std::swap(m, n);
    std::swap(a, b);
    std::swap(a.row_stride, a.col_stride);
    std::swap(b.row_stride, b.col_stride);
    std::swap(drs, dcs);
  }
  // Reversing one index in both tensors that carry it leaves the product unchanged.
  if (m > 0 && drs < 0) {
    const auto last = static_cast<std::ptrdiff_t>(m - 1);
    dst += drs * last;
    drs = -drs;
    a.data += a.row_stride * last;
    a.row_stride = -a.row_stride;
  }
  if (n > 0 && dcs < 0) {
    const auto last = static_cast<std::ptrdiff_t>(n - 1);
    dst += dcs * last;
    dcs = -dcs;
    b.data += b.col_stride * last;
    b.col_stride = -b.col_stride;
  }
  if (k > 0 && a.col_stride < 0) {
    const auto last = static_cast<std::ptrdiff_t>(k - 1);
    a.data += a.col_stride * last;
    a.col_stride = -a.col_stride;
    b.data += b.row_stride * last;
    b.row_stride = -b.row_stride;
  }
  return {m, n, k, dst, drs, dcs, {a.data, a.row_stride, a.col_stride}, {b.data, b.row_stride, b.col_stride}};
}

}  // namespace matmul_detail

namespace {

// Strides far beyond any real tensor are refused with the operand, so that the index arithmetic
// (and the negations of the sign normalisation) cannot overflow.
constexpr std::size_t kStrideLimit = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max() / 4);

struct Operand {
  std::ptrdiff_t row_stride;
  std::ptrdiff_t col_stride;
};

Operand operand(const Tensor& t) {
  const auto rs = static_cast<std::ptrdiff_t>(t.stride(0));
  const auto cs = static_cast<std::ptrdiff_t>(t.stride(1));
  return {rs, cs};
}

// Adds the offsets one stride reaches over `count` indices to [lo, hi]; false on overflow.
bool span_of(std::size_t count, std::ptrdiff_t stride, std::ptrdiff_t& lo, std::ptrdiff_t& hi) {
  if (count > 1 && (stride > static_cast<std::ptrdiff_t>(kStrideLimit) ||
                    stride < -static_cast<std::ptrdiff_t>(kStrideLimit)))
    return false;
  if (count - 1 > kStrideLimit) return false;
  const auto reach = common::checked_mul(static_cast<std::ptrdiff_t>(count - 1), stride);
  if (!reach) return false;
  const auto sum = common::checked_add(*reach < 0 ? lo : hi, *reach);
  if (!sum) return false;
  (*reach < 0 ? lo : hi) = *sum;
  return true;
}

void check_extent(const Tensor& t, std::size_t rows, std::size_t cols, const Operand& op) {
  if (rows == 0 || cols == 0) return;  // addresses nothing
  std::ptrdiff_t lo = 0, hi = 0;
  if (!span_of(rows, op.row_stride, lo, hi) || !span_of(cols, op.col_stride, lo, hi) || lo < 0 ||
      static_cast<std::size_t>(hi) >= t.len())
    common::stop("matmul operand reaches outside its data");
}

gemm::Problem checked_problem(const Tensor& lhs, const Tensor& rhs, TensorMut& destination) {
  for (const Tensor* t : {&lhs, &rhs, static_cast<const Tensor*>(&destination)})
    if (t->rank() < 2) common::stop("matmul operand has fewer than two dimensions");
  const std::size_t m = lhs.dim(0), k = lhs.dim(1), n = rhs.dim(1);
  const Operand a = operand(lhs), b = operand(rhs), d = operand(destination);
  check_extent(lhs, m, k, a);
  check_extent(rhs, k, n, b);
  check_extent(destination, m, n, d);
  return matmul_detail::plan(m, k, n, {lhs.data(), a.row_stride, a.col_stride},
                             {rhs.data(), b.row_stride, b.col_stride}, destination.data(), d.row_stride,
                             d.col_stride);
}

}  // namespace

void matmul(const Tensor& lhs, const Tensor& rhs, TensorMut& destination) {
  const gemm::Problem p = checked_problem(lhs, rhs, destination);
  if (p.m == 0 || p.n == 0) return;
  gemm::sgemm(p);
}

void matmul(const Tensor& lhs, const Tensor& rhs, TensorMut& destination, const gemm::PackedRhs& packed_lhs) {
  const gemm::Problem p = checked_problem(lhs, rhs, destination);
  if (p.m == 0 || p.n == 0) return;
  gemm::sgemm(p, packed_lhs);
}

gemm::PackedRhs pack_left_factor(const Tensor& lhs) {
  if (lhs.rank() < 2) return {};
  const Operand a = operand(lhs);
  // The transposed problem's right operand: element (p, j) is lhs[j, p].
  return gemm::PackedRhs::pack({lhs.data(), a.col_stride, a.row_stride}, lhs.dim(1), lhs.dim(0));
}

}  // namespace tarvo
