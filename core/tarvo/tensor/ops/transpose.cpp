#include "tarvo/tensor/ops/transpose.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/stop.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/tensor/ops/strided_walk.h"
#include "tarvo/tensor/ops/transpose_block.h"

namespace tarvo {

Shape create_output_shape(std::span<const std::size_t> shape, std::size_t dim1, std::size_t dim2) {
  if (dim1 == dim2) {
    char message[160];
    std::snprintf(
        message, sizeof message,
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

void transpose_standard_layout(const Tensor& source, TensorMut& destination, std::size_t dim1,
                               std::size_t dim2) {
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

void transpose_recursive(const Tensor& source, TensorMut& destination,
                         std::array<std::size_t, 4> source_index,
                         std::array<std::size_t, 4> destination_index, std::size_t depth, std::size_t dim1,
                         std::size_t dim2) {
  // Dimensions from `depth` on are walked; source index[d] and destination index[d'] (d' = d with
  // dim1 and dim2 exchanged) follow the counter of d. Written as nested loops rather than one call
  // per element; the offsets are those of the element-by-element recursion.
  const std::size_t rank = source.rank();
  const auto mapped = [dim1, dim2](std::size_t d) { return d == dim1 ? dim2 : d == dim2 ? dim1 : d; };
  std::array<bool, 4> walked{};  // destination dimensions set by the walk
  std::array<std::size_t, 4> dims{1, 1, 1, 1};
  std::array<std::size_t, 4> src_steps{0, 0, 0, 0};
  std::array<std::size_t, 4> dst_steps{0, 0, 0, 0};
  const std::size_t first = depth < rank ? kMaxRank - (rank - depth) : kMaxRank;
  for (std::size_t d = depth; d < rank; ++d) {
    const std::size_t m = mapped(d);
    if (m >= kMaxRank) common::stop("dimension index out of range");
    walked[m] = true;
    const std::size_t slot = first + (d - depth);
    dims[slot] = source.dim(d);
    src_steps[slot] = source.stride(d);
    dst_steps[slot] = m < destination.rank() ? destination.stride(m) : 0;
  }
  std::size_t src_base = 0;
  for (std::size_t d = 0; d < std::min(depth, rank); ++d) src_base += source_index[d] * source.stride(d);
  std::size_t dst_base = 0;
  for (std::size_t e = 0; e < destination.rank(); ++e) {
    if (!walked[e]) dst_base += destination_index[e] * destination.stride(e);
  }
  if (dims[0] == 0 || dims[1] == 0 || dims[2] == 0 || dims[3] == 0) return;

  const float* src = source.data();
  float* dst = destination.data();

  // When the source's innermost walked dimension and another one, k, are contiguous on opposite
  // sides, the (k, innermost) planes are dense transposes: copy them in tiles. Same elements,
  // same destinations; only the order of the copies differs.
  if (src_steps[3] == 1 && dst_steps[3] != 1) {
    for (std::size_t k = 0; k < 3; ++k) {
      if (dst_steps[k] != 1 || dims[k] < 2) continue;
      std::array<std::size_t, 2> outer{};
      for (std::size_t o = 0, at = 0; o < 3; ++o) {
        if (o != k) outer[at++] = o;
      }
      const std::size_t rows = dims[k];
      const std::size_t cols = dims[3];
      const std::size_t src_last = (rows - 1) * src_steps[k] + (cols - 1);
      const std::size_t dst_last = (cols - 1) * dst_steps[3] + (rows - 1);
      for (std::size_t a = 0; a < dims[outer[0]]; ++a) {
        for (std::size_t b = 0; b < dims[outer[1]]; ++b) {
          const std::size_t s = src_base + a * src_steps[outer[0]] + b * src_steps[outer[1]];
          const std::size_t t = dst_base + a * dst_steps[outer[0]] + b * dst_steps[outer[1]];
          detail::check_index(s + src_last, source.len());
          detail::check_index(t + dst_last, destination.len());
          detail::transpose_tiled<32>(src + s, src_steps[k], dst + t, dst_steps[3], rows, cols);
        }
      }
      return;
    }
  }

  const std::size_t last = dims[3] - 1;
  // Rows contiguous on both sides are block copies, unless the two ranges may overlap (then the
  // element order below is kept).
  const bool contiguous_rows =
      src_steps[3] == 1 && dst_steps[3] == 1 && detail::disjoint(src, source.len(), dst, destination.len());
  for (std::size_t i0 = 0; i0 < dims[0]; ++i0) {
    for (std::size_t i1 = 0; i1 < dims[1]; ++i1) {
      for (std::size_t i2 = 0; i2 < dims[2]; ++i2) {
        const std::size_t s = src_base + i0 * src_steps[0] + i1 * src_steps[1] + i2 * src_steps[2];
        const std::size_t t = dst_base + i0 * dst_steps[0] + i1 * dst_steps[1] + i2 * dst_steps[2];
        // Offsets grow with the counter: the row's last element bounds the others.
        detail::check_index(s + last * src_steps[3], source.len());
        detail::check_index(t + last * dst_steps[3], destination.len());
        if (contiguous_rows) {
          detail::copy_run(src + s, 1, dst + t, 1, last + 1);
          continue;
        }
        for (std::size_t i3 = 0; i3 <= last; ++i3) dst[t + i3 * dst_steps[3]] = src[s + i3 * src_steps[3]];
      }
    }
  }
}

TensorMut TensorMut::transpose_copy(const Tensor& source, Arenas& arenas, std::size_t dim1,
                                    std::size_t dim2) {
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
