// The AVX2 element-wise passes: 8 lanes, every operation rounded on its own (no fused
// multiply-add), so the bits are those of the scalar form.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "tarvo/simd/elementwise_levels.h"

#define ZEL_ELEMENTWISE_LEVEL avx2

namespace tarvo::elementwise_kernels::avx2 {
namespace {
struct Ops {
  using V = __m256;
  static constexpr std::size_t L = 8;
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static __m256i first(std::size_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)),
                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static V load_first(const float* p, std::size_t n) { return _mm256_maskload_ps(p, first(n)); }
  static void store_first(float* p, V v, std::size_t n) { _mm256_maskstore_ps(p, first(n), v); }
  static V set1(float x) { return _mm256_set1_ps(x); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V div(V a, V b) { return _mm256_div_ps(a, b); }
  static V sqrt(V a) { return _mm256_sqrt_ps(a); }
};
}  // namespace
}  // namespace tarvo::elementwise_kernels::avx2

#include "tarvo/simd/elementwise_kernels.inc"
