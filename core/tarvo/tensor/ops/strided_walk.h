#pragma once
// Row-major walks through a tensor's own shape and strides (internal to the tensor operations).
// Only the last `rank` slots are read; the leading ones count as size 1.

#include <array>
#include <cstddef>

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

inline void check_index(std::size_t index, std::size_t len) {
  if (index >= len) common::stop("element index out of range");
}

// [start, start + count) must lie within len.
inline void check_range(std::size_t start, std::size_t count, std::size_t len) {
  if (start > len || count > len - start) common::stop("element range out of range");
}

}  // namespace tarvo::detail
