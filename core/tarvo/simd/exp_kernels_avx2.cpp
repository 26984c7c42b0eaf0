// The AVX2 exponential kernels: 8 lanes, two vectors of 4 doubles each, widened straight from
// memory; the table is read with gathers (on Zen 3, permutes of the table's 32-bit halves held
// in registers measured slower: they compete with the conversions for one pipe).
#include <immintrin.h>

#include <bit>
#include <cstdint>

#include "tarvo/simd/exp_kernels_levels.h"

#define ZEL_EXP_LEVEL avx2

namespace tarvo::exp_kernels::avx2 {
namespace {
struct Ops {
  using V = __m256;
  using M = __m256;
  using D = __m256d;
  static constexpr std::ptrdiff_t L = 8;
  static constexpr bool kHasFma = true;
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V set1(float x) { return _mm256_set1_ps(x); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  // vmulps gives its first source's NaN when both are NaN; the compiler may swap the operands of
  // _mm256_mul_ps, so the order is fixed here.
  static V mul_nan_of_first(V a, V b) {
    V product;
    asm("vmulps %2, %1, %0" : "=x"(product) : "x"(a), "x"(b));
    return product;
  }
  static V div(V a, V b) { return _mm256_div_ps(a, b); }
  static V neg(V a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
  static V select(M m, V a, V b) { return _mm256_blendv_ps(b, a, m); }
  static M is_nan(V a) { return _mm256_cmp_ps(a, a, _CMP_UNORD_Q); }
  static M eq(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
  static M gt(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  static M lt(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  static M bits_eq(V a, std::uint32_t u) {
    return _mm256_castsi256_ps(
        _mm256_cmpeq_epi32(_mm256_castps_si256(a), _mm256_set1_epi32(static_cast<int>(u))));
  }
  static bool any_abs_bits_at_least(V a, std::uint32_t u) {
    const __m256i abs = _mm256_and_si256(_mm256_castps_si256(a), _mm256_set1_epi32(INT32_MAX));
    const __m256i below = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(u)), abs);
    return _mm256_movemask_ps(_mm256_castsi256_ps(below)) != 0xff;
  }
  // The path of the 8 lanes at p: both halves widened straight from memory (no lane
  // extraction), their scales looked up with gathers.
  template <typename P>
  static V paths_at(const float* p, P) {
    const auto lo = P::start(_mm256_cvtps_pd(_mm_loadu_ps(p)));
    const auto hi = P::start(_mm256_cvtps_pd(_mm_loadu_ps(p + 4)));
    const D y_lo = P::finish(lo, scale(lo.kd));
    const D y_hi = P::finish(hi, scale(hi.kd));
    return _mm256_set_m128(_mm256_cvtpd_ps(y_hi), _mm256_cvtpd_ps(y_lo));
  }
  static D dset1(double x) { return _mm256_set1_pd(x); }
  static D dadd(D a, D b) { return _mm256_add_pd(a, b); }
  static D dsub(D a, D b) { return _mm256_sub_pd(a, b); }
  static D dmul(D a, D b) { return _mm256_mul_pd(a, b); }
  static D fmadd(D a, D b, D c) { return _mm256_fmadd_pd(a, b, c); }
  static D fmsub(D a, D b, D c) { return _mm256_fmsub_pd(a, b, c); }
  static D scale(D kd) {
    const __m256i ki = _mm256_castpd_si256(kd);
    const __m256i index = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
    const __m256i t = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(kTable), index, 8);
    return _mm256_castsi256_pd(_mm256_add_epi64(t, _mm256_slli_epi64(ki, 47)));
  }
};
}  // namespace
}  // namespace tarvo::exp_kernels::avx2

#include "tarvo/simd/exp_kernels.inc"
