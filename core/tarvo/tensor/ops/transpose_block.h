#pragma once
// Dense 2-D transposes (internal): dst[j * rows + i] = src[i * cols + j]. The caller has checked
// both ranges; src may be only 4-byte aligned.

#include <algorithm>
#include <cstddef>

namespace tarvo::detail {

inline void transpose_plain(const float* src, float* dst, std::size_t rows, std::size_t cols) {
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) dst[j * rows + i] = src[i * cols + j];
  }
}

// Tiles of kTile x kTile; row tiles outer, column tiles inner, cut at the edges.
template <std::size_t kTile>
void transpose_tiled(const float* src, float* dst, std::size_t rows, std::size_t cols) {
  for (std::size_t r0 = 0; r0 < rows; r0 += kTile) {
    const std::size_t r1 = std::min(rows, r0 + kTile);
    for (std::size_t c0 = 0; c0 < cols; c0 += kTile) {
      const std::size_t c1 = std::min(cols, c0 + kTile);
      for (std::size_t i = r0; i < r1; ++i) {
        for (std::size_t j = c0; j < c1; ++j) dst[j * rows + i] = src[i * cols + j];
      }
    }
  }
}

// The general-purpose choice for the permutation kernels: plain when one side is tiny (the
// inner loop is then short either way), tiled otherwise.
inline void transpose_dense(const float* src, float* dst, std::size_t rows, std::size_t cols) {
  if (rows <= 8 || cols <= 8) {
    // Write sequentially: short strided reads are cheaper than strided writes.
    for (std::size_t j = 0; j < cols; ++j) {
      for (std::size_t i = 0; i < rows; ++i) dst[j * rows + i] = src[i * cols + j];
    }
  } else {
    transpose_tiled<16>(src, dst, rows, cols);
  }
}

}  // namespace tarvo::detail
