// The AVX-512 exponential kernels: 16 lanes, two vectors of 8 doubles each; the table of 32
// entries is looked up with two-source permutes.
// GCC 12's AVX-512 intrinsic headers trigger false "uninitialized" warnings once inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <bit>
#include <cstdint>

#include "tarvo/simd/exp_kernels_levels.h"

#define ZEL_EXP_LEVEL avx512

namespace tarvo::exp_kernels::avx512 {
namespace {
struct Ops {
  using V = __m512;
  using M = __mmask16;
  using D = __m512d;
  static constexpr std::ptrdiff_t L = 16;
  static constexpr bool kHasFma = true;
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static V set1(float x) { return _mm512_set1_ps(x); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static V div(V a, V b) { return _mm512_div_ps(a, b); }
  static V neg(V a) {
    return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(a), _mm512_set1_epi32(INT32_MIN)));
  }
  static V select(M m, V a, V b) { return _mm512_mask_blend_ps(m, b, a); }
  static M is_nan(V a) { return _mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q); }
  static M eq(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_EQ_OQ); }
  static M gt(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
  static M lt(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
  static M bits_eq(V a, std::uint32_t u) {
    return _mm512_cmpeq_epi32_mask(_mm512_castps_si512(a), _mm512_set1_epi32(static_cast<int>(u)));
  }
  static bool any_abs_bits_at_least(V a, std::uint32_t u) {
    const __m512i abs = _mm512_and_si512(_mm512_castps_si512(a), _mm512_set1_epi32(INT32_MAX));
    return _mm512_cmpge_epi32_mask(abs, _mm512_set1_epi32(static_cast<int>(u))) != 0;
  }
  template <typename F>
  static V halves(V x, F f) {
    const __m256 lo = _mm512_cvtpd_ps(f(_mm512_cvtps_pd(_mm512_castps512_ps256(x))));
    const __m256 hi =
        _mm512_cvtpd_ps(f(_mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1)))));
    return _mm512_castpd_ps(
        _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(lo)), _mm256_castps_pd(hi), 1));
  }
  static D dset1(double x) { return _mm512_set1_pd(x); }
  static D dadd(D a, D b) { return _mm512_add_pd(a, b); }
  static D dsub(D a, D b) { return _mm512_sub_pd(a, b); }
  static D dmul(D a, D b) { return _mm512_mul_pd(a, b); }
  static D fmadd(D a, D b, D c) { return _mm512_fmadd_pd(a, b, c); }
  static D fmsub(D a, D b, D c) { return _mm512_fmsub_pd(a, b, c); }
  static D scale(D kd) {
    const __m512i ki = _mm512_castpd_si512(kd);
    // Index bits 0-3 pick one of 16 entries of a pair of table quarters, bit 4 the pair.
    const __m512i q0 = _mm512_load_si512(kTable);
    const __m512i q1 = _mm512_load_si512(kTable + 8);
    const __m512i q2 = _mm512_load_si512(kTable + 16);
    const __m512i q3 = _mm512_load_si512(kTable + 24);
    const __m512i low = _mm512_permutex2var_epi64(q0, ki, q1);
    const __m512i high = _mm512_permutex2var_epi64(q2, ki, q3);
    const __m512i t = _mm512_mask_blend_epi64(_mm512_test_epi64_mask(ki, _mm512_set1_epi64(16)), low, high);
    return _mm512_castsi512_pd(_mm512_add_epi64(t, _mm512_slli_epi64(ki, 47)));
  }
};
}  // namespace
}  // namespace tarvo::exp_kernels::avx512

#include "tarvo/simd/exp_kernels.inc"
