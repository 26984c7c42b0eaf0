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

#if defined(__SSE__)
// The first n (1 to 3) lanes of v to p.
inline void store_first(float* p, __m128 v, std::size_t n) {
  if (n == 1) {
    _mm_store_ss(p, v);
    return;
  }
  _mm_storel_pi(reinterpret_cast<__m64*>(p), v);
  if (n == 3) _mm_store_ss(p + 2, _mm_movehl_ps(v, v));
}
#endif

// The last n (1 to 3) rows of a row range, columns j..j+3: a 4 x 4 block with the missing rows
// never read or stored.
inline void transpose_nx4(const float* src, std::size_t src_stride, float* dst, std::size_t dst_stride,
                          std::size_t n) {
#if defined(__SSE__)
  const __m128 zero = _mm_setzero_ps();
  __m128 r0 = _mm_loadu_ps(src);
  __m128 r1 = n > 1 ? _mm_loadu_ps(src + src_stride) : zero;
  __m128 r2 = n > 2 ? _mm_loadu_ps(src + 2 * src_stride) : zero;
  __m128 r3 = zero;
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  store_first(dst, r0, n);
  store_first(dst + dst_stride, r1, n);
  store_first(dst + 2 * dst_stride, r2, n);
  store_first(dst + 3 * dst_stride, r3, n);
#else
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < 4; ++b) dst[b * dst_stride + a] = src[a * src_stride + b];
  }
#endif
}

// One column of four rows: dst[k] = src[k * src_stride], k < 4.
inline void transpose_4x1(const float* src, std::size_t src_stride, float* dst) {
#if defined(__SSE__)
  _mm_storeu_ps(dst, _mm_setr_ps(src[0], src[src_stride], src[2 * src_stride], src[3 * src_stride]));
#else
  for (std::size_t k = 0; k < 4; ++k) dst[k] = src[k * src_stride];
#endif
}

// Tiles of kTile x kTile (a multiple of 4), row tiles outer, column tiles inner, cut at the edges;
// inside a tile, 4 x 4 register blocks, then the last columns four rows at a time and the last
// rows four columns at a time. Strided form:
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
        for (; j < c1; ++j) transpose_4x1(src + i * src_stride + j, src_stride, dst + j * dst_stride + i);
      }
      if (i < r1) {
        std::size_t j = c0;
        for (; j + 4 <= c1; j += 4) {
          transpose_nx4(src + i * src_stride + j, src_stride, dst + j * dst_stride + i, dst_stride, r1 - i);
        }
        for (; j < c1; ++j) {
          for (std::size_t k = i; k < r1; ++k) dst[j * dst_stride + k] = src[k * src_stride + j];
        }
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
