#include "tarvo/tensor/ops/copy.h"

#include <algorithm>
#include <cstring>

#include "tarvo/tensor/ops/strided_walk.h"
#include "tarvo/tensor/ops/transpose_block.h"

namespace tarvo {
namespace {

bool same_dims(const Tensor& a, const Tensor& b) { return std::ranges::equal(a.dims(), b.dims()); }

// A source whose two innermost dimensions are those of a transposed matrix (innermost stride not
// 1, the one before it 1) copies as tiled transposes, one per outer index, instead of reading
// every row with a stride. Returns false for any other source.
bool copy_transposed_source(const Tensor& source, float* dst) {
  const detail::Walk4 w(source);
  if (source.rank() < 2 || w.strides[3] == 1 || w.strides[2] != 1 || w.empty()) return false;
  const std::size_t rows = w.dims[3];  // rows of the matrix in memory
  const std::size_t cols = w.dims[2];
  const std::size_t last = (cols - 1) + (rows - 1) * w.strides[3];
  std::size_t block = 0;
  for (std::size_t i0 = 0; i0 < w.dims[0]; ++i0) {
    for (std::size_t i1 = 0; i1 < w.dims[1]; ++i1) {
      const std::size_t base = i0 * w.strides[0] + i1 * w.strides[1];
      detail::check_index(base + last, source.len());
      detail::transpose_tiled<32>(source.data() + base, w.strides[3], dst + block, rows, rows, cols);
      block += rows * cols;
    }
  }
  return true;
}

}  // namespace

void TensorMut::copy_from_tensor(const Tensor& source) {
  const std::size_t n = numel();
  const bool dst_standard = is_standard_layout();
  const bool src_standard = source.is_standard_layout();
  const float* src = source.data();
  const std::size_t src_len = source.len();
  if (dst_standard && src_standard) {
    detail::check_range(0, n, len_);
    detail::check_range(0, n, src_len);
    // memmove: a source may be a view of this very tensor.
    if (n != 0) std::memmove(data_, src, n * sizeof(float));
    return;
  }
  if (dst_standard) {
    // Source walked in row-major order into consecutive destination positions, until n elements
    // are written or the source ends.
    detail::check_range(0, n, len_);
    if (source.numel() == n && copy_transposed_source(source, data_)) return;
    if (source.numel() == n) {
      const detail::Walk4 w(source);
      const std::size_t count = w.dims[3];
      const std::size_t step = w.strides[3];
      std::size_t written = 0;
      detail::for_each_row(w, [&](std::size_t row) {
        detail::check_index(row + (count - 1) * step, src_len);
        for (std::size_t k = 0; k < count; ++k) data_[written + k] = src[row + k * step];
        written += count;
      });
      return;
    }
    std::size_t written = 0;
    for (detail::Cursor c(source); !c.done() && written < n; c.next()) {
      detail::check_index(c.offset(), src_len);
      data_[written++] = src[c.offset()];
    }
    return;
  }
  if (src_standard) {
    // Destination walked in row-major order, each position taking the next source element.
    detail::check_range(0, n, src_len);
    const detail::Walk4 w(*this);
    const std::size_t count = w.dims[3];
    const std::size_t step = w.strides[3];
    std::size_t read = 0;
    detail::for_each_row(w, [&](std::size_t row) {
      detail::check_index(row + (count - 1) * step, len_);
      for (std::size_t k = 0; k < count; ++k) data_[row + k * step] = src[read + k];
      read += count;
    });
    return;
  }
  if (same_dims(*this, source)) {
    const detail::Walk4 d(*this);
    const detail::Walk4 s(source);
    if (d.empty()) return;
    const std::size_t count = d.dims[3];
    for (std::size_t i0 = 0; i0 < d.dims[0]; ++i0) {
      for (std::size_t i1 = 0; i1 < d.dims[1]; ++i1) {
        for (std::size_t i2 = 0; i2 < d.dims[2]; ++i2) {
          const std::size_t to = i0 * d.strides[0] + i1 * d.strides[1] + i2 * d.strides[2];
          const std::size_t from = i0 * s.strides[0] + i1 * s.strides[1] + i2 * s.strides[2];
          detail::check_index(to + (count - 1) * d.strides[3], len_);
          detail::check_index(from + (count - 1) * s.strides[3], src_len);
          for (std::size_t k = 0; k < count; ++k) data_[to + k * d.strides[3]] = src[from + k * s.strides[3]];
        }
      }
    }
    return;
  }
  // Different shapes: both walks in lockstep, until either ends.
  detail::Cursor s(source);
  for (detail::Cursor d(*this); !d.done() && !s.done(); d.next(), s.next()) {
    detail::check_index(s.offset(), src_len);
    detail::check_index(d.offset(), len_);
    data_[d.offset()] = src[s.offset()];
  }
}

TensorMut Tensor::copy_into_boxed() const {
  TensorMut out = TensorMut::boxed(dims());
  out.copy_from_tensor(as_view());
  return out;
}

}  // namespace tarvo
