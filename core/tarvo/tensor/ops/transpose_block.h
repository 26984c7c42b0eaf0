#pragma once
// Dense 2-D transposes (internal): dst[j * rows + i] = src[i * cols + j]. The caller has checked
// both ranges; src and dst may be only 4-byte aligned (unaligned loads and stores).

#include <algorithm>
#include <cstddef>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace tarvo::detail {

inline void transpose_plain(const float* src, float* dst, std::size_t rows, std::size_t cols) {
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) dst[j * rows + i] = src[i * cols + j];
  }
}

// One 4 x 4 block: rows i..i+3, columns j..j+3 of the source.
inline void transpose_4x4(const float* src, std::size_t src_stride, float* dst, std::size_t dst_stride) {
#if defined(__SSE__)
  __m128 r0 = _mm_loadu_ps(src);
  __m128 r1 = _mm_loadu_ps(src + src_stride);
  __m128 r2 = _mm_loadu_ps(src + 2 * src_stride);
  __m128 r3 = _mm_loadu_ps(src + 3 * src_stride);
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  _mm_storeu_ps(dst, r0);
  _mm_storeu_ps(dst + dst_stride, r1);
  _mm_storeu_ps(dst + 2 * dst_stride, r2);
  _mm_storeu_ps(dst + 3 * dst_stride, r3);
#else
  for (std::size_t a = 0; a < 4; ++a) {
    for (std::size_t b = 0; b < 4; ++b) dst[b * dst_stride + a] = src[a * src_stride + b];
  }
#endif
}

// Tiles of kTile x kTile (a multiple of 4), row tiles outer, column tiles inner, cut at the edges;
// inside a tile, 4 x 4 register blocks and scalar edges. Strided form:
// dst[j * dst_stride + i] = src[i * src_stride + j] for i < rows, j < cols.
template <std::size_t kTile>
void transpose_tiled(const float* src, std::size_t src_stride, float* dst, std::size_t dst_stride,
                     std::size_t rows, std::size_t cols) {
  static_assert(kTile % 4 == 0);
  for (std::size_t r0 = 0; r0 < rows; r0 += kTile) {
    const std::size_t r1 = std::min(rows, r0 + kTile);
    for (std::size_t c0 = 0; c0 < cols; c0 += kTile) {
      const std::size_t c1 = std::min(cols, c0 + kTile);
      std::size_t i = r0;
      for (; i + 4 <= r1; i += 4) {
        std::size_t j = c0;
        for (; j + 4 <= c1; j += 4) {
          transpose_4x4(src + i * src_stride + j, src_stride, dst + j * dst_stride + i, dst_stride);
        }
        for (; j < c1; ++j) {
          for (std::size_t k = i; k < i + 4; ++k) dst[j * dst_stride + k] = src[k * src_stride + j];
        }
      }
      for (; i < r1; ++i) {
        for (std::size_t j = c0; j < c1; ++j) dst[j * dst_stride + i] = src[i * src_stride + j];
      }
    }
  }
}

// Dense form: rows x cols into cols x rows.
template <std::size_t kTile>
void transpose_tiled(const float* src, float* dst, std::size_t rows, std::size_t cols) {
  transpose_tiled<kTile>(src, cols, dst, rows, rows, cols);
}

// The choice for the permutation kernels: a vector is a copy, everything else is tiled.
inline void transpose_dense(const float* src, float* dst, std::size_t rows, std::size_t cols) {
  if (rows == 1 || cols == 1) {
    std::copy_n(src, rows * cols, dst);
  } else {
    transpose_tiled<32>(src, dst, rows, cols);
  }
}

}  // namespace tarvo::detail
