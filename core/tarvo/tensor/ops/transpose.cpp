#include "tarvo/tensor/ops/transpose.h"

#include <cstdio>

#include "common/stop.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/tensor/ops/strided_walk.h"
#include "tarvo/tensor/ops/transpose_block.h"

namespace tarvo {

Shape create_output_shape(std::span<const std::size_t> shape, std::size_t dim1, std::size_t dim2) {
  if (dim1 == dim2) {
    char message[160];
    std::snprintf(message, sizeof message,
                  "assertion `left != right` failed: dim1 and dim2 must be different\n  left: %zu\n right: %zu", dim1,
                  dim2);
    common::stop(message);
  }
  const std::size_t rank = shape.size();
  if (rank > kMaxRank) common::stop("tensor rank must be 1 to 4");
  if (dim1 >= rank || dim2 >= rank) common::stop("dimension index out of range");
  Shape out;
  const std::size_t first = kMaxRank - rank;
  for (std::size_t d = 0; d < rank; ++d) out[first + d] = shape[d];
  std::swap(out[first + dim1], out[first + dim2]);
  return out;
}

void transpose_standard_layout(const Tensor& source, TensorMut& destination, std::size_t dim1, std::size_t dim2) {
  if (source.rank() != 2 || dim1 != 0 || dim2 != 1) {
    transpose_recursive(source, destination, {}, {}, 0, dim1, dim2);
    return;
  }
  const std::size_t rows = source.dim(0);
  const std::size_t cols = source.dim(1);
  if (rows == 0 || cols == 0) return;
  // The largest index on either side is rows * cols - 1.
  detail::check_range(0, rows * cols, source.len());
  detail::check_range(0, rows * cols, destination.len());
  if (rows <= 64 && cols <= 64) {
    detail::transpose_plain(source.data(), destination.data(), rows, cols);
  } else {
    detail::transpose_tiled<32>(source.data(), destination.data(), rows, cols);
  }
}

namespace {

std::size_t dot(const std::array<std::size_t, 4>& index, const Tensor& t) {
  std::size_t offset = 0;
  for (std::size_t d = 0; d < t.rank(); ++d) offset += index[d] * t.stride(d);
  return offset;
}

}  // namespace

void transpose_recursive(const Tensor& source, TensorMut& destination, std::array<std::size_t, 4> source_index,
                         std::array<std::size_t, 4> destination_index, std::size_t depth, std::size_t dim1,
                         std::size_t dim2) {
  if (depth >= source.rank()) {
    const std::size_t from = dot(source_index, source);
    const std::size_t to = dot(destination_index, destination);
    detail::check_index(from, source.len());
    detail::check_index(to, destination.len());
    destination.data()[to] = source.data()[from];
    return;
  }
  const std::size_t mapped = depth == dim1 ? dim2 : depth == dim2 ? dim1 : depth;
  if (mapped >= kMaxRank) common::stop("dimension index out of range");
  const std::size_t n = source.dim(depth);
  for (std::size_t i = 0; i < n; ++i) {
    source_index[depth] = i;
    destination_index[mapped] = i;
    transpose_recursive(source, destination, source_index, destination_index, depth + 1, dim1, dim2);
  }
}

TensorMut TensorMut::transpose_copy(const Tensor& source, Arenas& arenas, std::size_t dim1, std::size_t dim2) {
  const Shape shape = create_output_shape(source.dims(), dim1, dim2);
  TensorMut out = temporary_uninit(arenas, shape.with_dim(source.rank()));
  const Tensor view = source.as_view();
  if (view.is_standard_layout()) {
    transpose_standard_layout(view, out, dim1, dim2);
  } else {
    transpose_recursive(view, out, {}, {}, 0, dim1, dim2);
  }
  return out;
}

}  // namespace tarvo
