// The scalar form of the exponential kernels: 4 lanes in the baseline x86-64 instructions (SSE2),
// two vectors of 2 doubles each, otherwise as the SSE4.2 member: the separate form, with the
// fused form's value put in at the two inputs where the forms differ.
#include <emmintrin.h>

#include <bit>
#include <cstdint>

#include "tarvo/simd/exp_kernels_levels.h"

#define ZEL_EXP_LEVEL scalar

namespace tarvo::exp_kernels::scalar {
namespace {
struct Ops {
  using V = __m128;
  using M = __m128;
  using D = __m128d;
  static constexpr std::ptrdiff_t L = 4;
  static constexpr bool kHasFma = false;
  static V load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, V v) { _mm_storeu_ps(p, v); }
  static V set1(float x) { return _mm_set1_ps(x); }
  static V add(V a, V b) { return _mm_add_ps(a, b); }
  static V sub(V a, V b) { return _mm_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm_mul_ps(a, b); }
  static V div(V a, V b) { return _mm_div_ps(a, b); }
  static V neg(V a) { return _mm_xor_ps(a, _mm_set1_ps(-0.0f)); }
  static V select(M m, V a, V b) { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }
  static M is_nan(V a) { return _mm_cmpunord_ps(a, a); }
  static M eq(V a, V b) { return _mm_cmpeq_ps(a, b); }
  static M gt(V a, V b) { return _mm_cmpgt_ps(a, b); }
  static M lt(V a, V b) { return _mm_cmplt_ps(a, b); }
  static M bits_eq(V a, std::uint32_t u) {
    return _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(a), _mm_set1_epi32(static_cast<int>(u))));
  }
  static bool any_abs_bits_at_least(V a, std::uint32_t u) {
    const __m128i abs = _mm_and_si128(_mm_castps_si128(a), _mm_set1_epi32(INT32_MAX));
    const __m128i below = _mm_cmplt_epi32(abs, _mm_set1_epi32(static_cast<int>(u)));
    return _mm_movemask_ps(_mm_castsi128_ps(below)) != 0xf;
  }
  template <typename F>
  static V halves(V x, F f) {
    const __m128 lo = _mm_cvtpd_ps(f(_mm_cvtps_pd(x)));
    const __m128 hi = _mm_cvtpd_ps(f(_mm_cvtps_pd(_mm_movehl_ps(x, x))));
    return _mm_movelh_ps(lo, hi);
  }
  static D dset1(double x) { return _mm_set1_pd(x); }
  static D dadd(D a, D b) { return _mm_add_pd(a, b); }
  static D dsub(D a, D b) { return _mm_sub_pd(a, b); }
  static D dmul(D a, D b) { return _mm_mul_pd(a, b); }
  static D scale(D kd) {
    const __m128i ki = _mm_castpd_si128(kd);
    const auto i0 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(ki));
    const auto i1 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(ki, ki)));
    const __m128i t =
        _mm_set_epi64x(static_cast<long long>(kTable[i1 & 31]), static_cast<long long>(kTable[i0 & 31]));
    return _mm_castsi128_pd(_mm_add_epi64(t, _mm_slli_epi64(ki, 47)));
  }
};
}  // namespace
}  // namespace tarvo::exp_kernels::scalar

#include "tarvo/simd/exp_kernels.inc"
