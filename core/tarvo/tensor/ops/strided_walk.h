#pragma once
// Row-major walks through a tensor's own shape and strides (internal to the tensor operations).
// Only the last `rank` slots are read; the leading ones count as size 1.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo::detail {

struct Walk4 {
  std::array<std::size_t, 4> dims{1, 1, 1, 1};
  std::array<std::size_t, 4> strides{0, 0, 0, 0};

  explicit Walk4(const Tensor& t) {
    const std::size_t first = kMaxRank - t.rank();
    for (std::size_t s = first; s < kMaxRank; ++s) {
      dims[s] = t.shape()[s];
      strides[s] = t.strides()[s];
    }
  }
  [[nodiscard]] bool empty() const { return dims[0] == 0 || dims[1] == 0 || dims[2] == 0 || dims[3] == 0; }
};

// Calls f(offset) for every element in row-major order (last index fastest).
template <typename F>
void for_each_offset(const Tensor& t, F&& f) {
  const Walk4 w(t);
  if (w.empty()) return;
  for (std::size_t i0 = 0; i0 < w.dims[0]; ++i0) {
    for (std::size_t i1 = 0; i1 < w.dims[1]; ++i1) {
      for (std::size_t i2 = 0; i2 < w.dims[2]; ++i2) {
        const std::size_t row = i0 * w.strides[0] + i1 * w.strides[1] + i2 * w.strides[2];
        for (std::size_t i3 = 0; i3 < w.dims[3]; ++i3) f(row + i3 * w.strides[3]);
      }
    }
  }
}

// Calls f(offset of the row's first element) for every innermost row in row-major order; a row
// has dims[3] elements strides[3] apart.
template <typename F>
void for_each_row(const Walk4& w, F&& f) {
  if (w.empty()) return;
  for (std::size_t i0 = 0; i0 < w.dims[0]; ++i0) {
    for (std::size_t i1 = 0; i1 < w.dims[1]; ++i1) {
      for (std::size_t i2 = 0; i2 < w.dims[2]; ++i2)
        f(i0 * w.strides[0] + i1 * w.strides[1] + i2 * w.strides[2]);
    }
  }
}

// A row-major cursor, for walking two tensors of different shapes in lockstep.
class Cursor {
 public:
  explicit Cursor(const Tensor& t) : walk_(t), done_(walk_.empty()) {}
  [[nodiscard]] bool done() const { return done_; }
  [[nodiscard]] std::size_t offset() const { return offset_; }
  void next() {
    for (std::size_t s = kMaxRank; s-- > 0;) {
      if (++index_[s] < walk_.dims[s]) {
        offset_ += walk_.strides[s];
        return;
      }
      offset_ -= walk_.strides[s] * (walk_.dims[s] - 1);
      index_[s] = 0;
    }
    done_ = true;
  }

 private:
  Walk4 walk_;
  std::array<std::size_t, 4> index_{};
  std::size_t offset_ = 0;
  bool done_;
};

// The same walk of K tensors over shared dimensions with fewer, longer rows: size-1 dimensions
// dropped, and a dimension merged into its inner neighbour where, in every tensor, its stride
// steps exactly over that neighbour. Every element keeps its offset and its row-major position,
// so walking the compact form visits the same offsets in the same order. `last[k]` is tensor
// k's largest offset. Callers keep the plain walk when `compact` returns nullopt: an empty walk,
// or offsets or sizes past the size_t range (where the plain walk's wrapped offsets would differ).
template <std::size_t K>
struct CompactWalk {
  std::array<std::size_t, 4> dims{1, 1, 1, 1};
  std::array<std::array<std::size_t, 4>, K> strides{};
  std::array<std::size_t, K> last{};
};

template <std::size_t K>
std::optional<CompactWalk<K>> compact(const std::array<std::size_t, 4>& dims,
                                      const std::array<std::array<std::size_t, 4>, K>& strides) {
  CompactWalk<K> c;
  for (std::size_t s = 0; s < 4; ++s) {
    if (dims[s] == 0) return std::nullopt;
  }
  for (std::size_t k = 0; k < K; ++k) {
    std::size_t last = 0;
    for (std::size_t s = 0; s < 4; ++s) {
      const auto reach = common::checked_mul(dims[s] - 1, strides[k][s]);
      const auto sum = reach ? common::checked_add(last, *reach) : std::nullopt;
      if (!sum) return std::nullopt;
      last = *sum;
    }
    c.last[k] = last;
  }
  std::size_t top = 4;  // the outermost slot filled so far
  for (std::size_t s = 4; s-- > 0;) {
    if (dims[s] == 1) continue;
    if (top < 4) {
      bool merges = true;
      for (std::size_t k = 0; k < K && merges; ++k) {
        const auto span = common::checked_mul(c.dims[top], c.strides[k][top]);
        merges = span && *span == strides[k][s];
      }
      const auto merged = merges ? common::checked_mul(c.dims[top], dims[s]) : std::nullopt;
      if (merged) {
        c.dims[top] = *merged;
        continue;
      }
    }
    --top;
    c.dims[top] = dims[s];
    for (std::size_t k = 0; k < K; ++k) c.strides[k][top] = strides[k][s];
  }
  return c;
}

// One row of `count` elements from src (step src_step) to dst (step dst_step), ranges disjoint:
// a block copy when both steps are 1 (even for a few elements, the library call beats the
// general loop's setup), else element by element.
inline void copy_run(const float* src, std::size_t src_step, float* dst, std::size_t dst_step,
                     std::size_t count) {
  if (src_step == 1 && dst_step == 1) {
    std::memcpy(dst, src, count * sizeof(float));
  } else {
    for (std::size_t k = 0; k < count; ++k) dst[k * dst_step] = src[k * src_step];
  }
}

// True when [a, a + a_count) and [b, b + b_count) share no element.
inline bool disjoint(const float* a, std::size_t a_count, const float* b, std::size_t b_count) {
  const auto a0 = reinterpret_cast<std::uintptr_t>(a), b0 = reinterpret_cast<std::uintptr_t>(b);
  return a0 + a_count * sizeof(float) <= b0 || b0 + b_count * sizeof(float) <= a0;
}

inline void check_index(std::size_t index, std::size_t len) {
  if (index >= len) common::stop("element index out of range");
}

// [start, start + count) must lie within len.
inline void check_range(std::size_t start, std::size_t count, std::size_t len) {
  if (start > len || count > len - start) common::stop("element range out of range");
}

}  // namespace tarvo::detail
