// The AVX2 GRU gate kernel: 8 lanes, fused multiply-add where the gate formulas allow it.
#include <immintrin.h>

#include "tarvo/simd/gru_gates_levels.h"

#define ZEL_GRU_LEVEL avx2

namespace tarvo::gru_kernels::avx2 {
namespace {
struct Ops {
  using V = __m256;
  static constexpr std::ptrdiff_t L = 8;
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static __m256i first(std::ptrdiff_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)),
                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static V load_first(const float* p, std::ptrdiff_t n) { return _mm256_maskload_ps(p, first(n)); }
  static void store_first(float* p, V v, std::ptrdiff_t n) { _mm256_maskstore_ps(p, first(n), v); }
  static V set1(float x) { return _mm256_set1_ps(x); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V div(V a, V b) { return _mm256_div_ps(a, b); }
  static V max(V a, V b) { return _mm256_max_ps(a, b); }
  static V min(V a, V b) { return _mm256_min_ps(a, b); }
  static V round_even(V a) { return _mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static V pow2(V t) {
    return _mm256_castsi256_ps(
        _mm256_add_epi32(_mm256_slli_epi32(_mm256_cvtps_epi32(t), 23), _mm256_set1_epi32(0x3F800000)));
  }
  static V muladd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
};
}  // namespace
}  // namespace tarvo::gru_kernels::avx2

#include "tarvo/simd/gru_gates_kernels.inc"
