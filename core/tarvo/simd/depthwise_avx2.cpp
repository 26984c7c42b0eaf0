// The AVX2 depthwise kernels: blocks of 8, then 4 columns, fused multiply-add.
#include <immintrin.h>

#include "tarvo/simd/depthwise_levels.h"

#define ZEL_DW_LEVEL avx2

namespace tarvo::conv2d::avx2 {
namespace {
struct Main {
  using V = __m256;
  static constexpr std::ptrdiff_t L = 8;
  static V zero() { return _mm256_setzero_ps(); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V x) { _mm256_storeu_ps(p, x); }
  static V bcast(float t) { return _mm256_set1_ps(t); }
  static V muladd(V x, V t, V acc) { return _mm256_fmadd_ps(t, x, acc); }
  static void deinterleave(const float* p, V& even, V& odd) {
    const V a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
    // Within each 128-bit half: a0 a2 b0 b2 | a4 a6 b4 b6; then the 64-bit quarters reordered.
    even = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xD8));
    odd = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8));
  }
};
#include "tarvo/simd/depthwise_quad_fma.inc"
}  // namespace
}  // namespace tarvo::conv2d::avx2

#include "tarvo/simd/depthwise_kernels.inc"
