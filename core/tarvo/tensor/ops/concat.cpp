/*
 * Joins two tensors by alternating block copies: for each index combination of the dimensions
 * before the joined one, a's block and then b's is appended to a new temporary.
 */
#include "tarvo/tensor/ops/concat.h"

#include <cstring>

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/tensor/ops/strided_walk.h"

namespace tarvo {

TensorMut concat_into_temporary(Arenas& arenas, const Tensor& a, const Tensor& b, std::int64_t dim) {
  const std::size_t rank = a.rank();
  const std::size_t d = dim < 0 ? rank - 1 : static_cast<std::size_t>(dim);
  // With rank 0 and a negative dim, rank - 1 wraps to the largest size_t, so this test stops that
  // case too.
  if (d >= rank || d >= b.rank()) common::stop("dimension index out of range");

  std::array<std::size_t, 4> dims{};
  for (std::size_t i = 0; i < rank; ++i) dims[i] = a.dim(i);
  const auto joined = common::checked_add(a.dim(d), b.dim(d));
  if (!joined) common::stop("capacity overflow");
  dims[d] = *joined;
  TensorMut out = TensorMut::temporary_uninit(arenas, std::span<const std::size_t>(dims.data(), rank));

  std::size_t outer = 1;
  for (std::size_t i = 0; i < d; ++i) outer *= dims[i];
  std::size_t inner = 1;
  for (std::size_t i = d + 1; i < rank; ++i) inner *= dims[i];
  if (outer == 0) return out;

  // Shapes 2x3 and 2x1 joined on dim 1 give outer 2, inner 1, ka 3, kb 1: the output takes
  // a[0..2], b[0], a[3..5], b[1].
  const std::size_t ka = inner * a.dim(d);
  const std::size_t kb = inner * b.dim(d);
  float* dst = out.data();
  std::size_t at = 0;
  // The write position `at` carries over between calls, so call order fixes the output layout.
  const auto copy = [&](const Tensor& from, std::size_t start, std::size_t count) {
    detail::check_range(start, count, from.len());
    detail::check_range(at, count, out.len());
    if (count != 0) std::memcpy(dst + at, from.data() + start, count * sizeof(float));
    at += count;
  };
  for (std::size_t j = 0; j < outer; ++j) {
    copy(a, j * ka, ka);
    copy(b, j * kb, kb);
  }
  return out;
}

}  // namespace tarvo
