// The AVX2 exponential kernels: 8 lanes, two vectors of 4 doubles each, widened straight from
// memory; the table is read with gathers (on Zen 3, permutes of the table's 32-bit halves held
// in registers measured slower: they compete with the conversions for one pipe).
#include <bit>
#include <cstdint>

#include "tarvo/simd/exp_kernels_levels.h"
#include "tarvo/simd/lane_ops.h"

#define ZEL_EXP_LEVEL avx2

namespace tarvo::exp_kernels::avx2 {
namespace {
struct Ops : simd_lanes::Avx2<std::ptrdiff_t> {
  // vmulps gives its first source's NaN when both are NaN; the compiler may swap the operands of
  // _mm256_mul_ps, so the order is fixed here.
  static V mul_nan_of_first(V a, V b) {
    V product;
    asm("vmulps %2, %1, %0" : "=x"(product) : "x"(a), "x"(b));
    return product;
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
