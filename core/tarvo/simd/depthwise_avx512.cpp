// The AVX-512 depthwise kernels: blocks of 16, then 4 columns, fused multiply-add.
#include <immintrin.h>

#include "tarvo/simd/depthwise_levels.h"

#define ZEL_DW_LEVEL avx512

namespace tarvo::conv2d::avx512 {
namespace {
struct Main {
  using V = __m512;
  static constexpr std::ptrdiff_t L = 16;
  static V zero() { return _mm512_setzero_ps(); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V x) { _mm512_storeu_ps(p, x); }
  static V bcast(float t) { return _mm512_set1_ps(t); }
  static V muladd(V x, V t, V acc) { return _mm512_fmadd_ps(t, x, acc); }
  static void deinterleave(const float* p, V& even, V& odd) {
    const V a = _mm512_loadu_ps(p), b = _mm512_loadu_ps(p + 16);
    const __m512i even_idx = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd_idx = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    even = _mm512_permutex2var_ps(a, even_idx, b);
    odd = _mm512_permutex2var_ps(a, odd_idx, b);
  }
};
#include "tarvo/simd/depthwise_quad_fma.inc"
}  // namespace
}  // namespace tarvo::conv2d::avx512

#include "tarvo/simd/depthwise_kernels.inc"
