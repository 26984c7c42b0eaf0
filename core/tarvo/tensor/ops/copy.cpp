#include "tarvo/tensor/ops/copy.h"

#include <algorithm>
#include <array>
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

// Calls f(offsets, position) for every row of a compact walk, in row-major order: offsets[k] is
// the row's first offset in tensor k, position the row-major index of its first element.
template <std::size_t K, typename F>
void for_each_compact_row(const detail::CompactWalk<K>& c, F&& f) {
  std::size_t position = 0;
  std::array<std::size_t, K> offsets{};
  for (std::size_t i0 = 0; i0 < c.dims[0]; ++i0) {
    for (std::size_t i1 = 0; i1 < c.dims[1]; ++i1) {
      for (std::size_t i2 = 0; i2 < c.dims[2]; ++i2) {
        for (std::size_t k = 0; k < K; ++k)
          offsets[k] = i0 * c.strides[k][0] + i1 * c.strides[k][1] + i2 * c.strides[k][2];
        f(offsets, position);
        position += c.dims[3];
      }
    }
  }
}

// The walks below take the compact form when it exists and the two ranges do not overlap
// (overlapping ranges keep the plain walk's element order); false sends the caller to the
// plain walk. Bounds are checked once, on each tensor's largest offset, in the order the plain
// walk checks them; every row lies below that offset.

// Source (any layout) into n consecutive destination elements.
bool gather_compact(const Tensor& source, float* dst, std::size_t n) {
  const detail::Walk4 w(source);
  const auto c = detail::compact<1>(w.dims, {w.strides});
  if (!c) return false;
  detail::check_index(c->last[0], source.len());
  if (!detail::disjoint(source.data(), c->last[0] + 1, dst, n)) return false;
  const float* src = source.data();
  const std::size_t count = c->dims[3], step = c->strides[0][3];
  for_each_compact_row(*c, [&](const std::array<std::size_t, 1>& row, std::size_t at) {
    detail::copy_run(src + row[0], step, dst + at, 1, count);
  });
  return true;
}

// n consecutive source elements into the destination (any layout).
bool scatter_compact(const float* src, std::size_t n, TensorMut& destination) {
  const detail::Walk4 w(destination);
  const auto c = detail::compact<1>(w.dims, {w.strides});
  if (!c) return false;
  detail::check_index(c->last[0], destination.len());
  if (!detail::disjoint(src, n, destination.data(), c->last[0] + 1)) return false;
  float* dst = destination.data();
  const std::size_t count = c->dims[3], step = c->strides[0][3];
  for_each_compact_row(*c, [&](const std::array<std::size_t, 1>& row, std::size_t at) {
    detail::copy_run(src + at, 1, dst + row[0], step, count);
  });
  return true;
}

// Element-wise between two tensors of the same dimensions.
bool pairwise_compact(const Tensor& source, TensorMut& destination) {
  const detail::Walk4 d(destination);
  const detail::Walk4 s(source);
  const auto c = detail::compact<2>(d.dims, {d.strides, s.strides});
  if (!c) return false;
  detail::check_index(c->last[0], destination.len());
  detail::check_index(c->last[1], source.len());
  if (!detail::disjoint(source.data(), c->last[1] + 1, destination.data(), c->last[0] + 1)) return false;
  const float* src = source.data();
  float* dst = destination.data();
  const std::size_t count = c->dims[3], dst_step = c->strides[0][3], src_step = c->strides[1][3];
  for_each_compact_row(*c, [&](const std::array<std::size_t, 2>& row, std::size_t) {
    detail::copy_run(src + row[1], src_step, dst + row[0], dst_step, count);
  });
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
    if (source.numel() == n && gather_compact(source, data_, n)) return;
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
    if (scatter_compact(src, n, *this)) return;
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
    if (pairwise_compact(source, *this)) return;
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
