// The AVX-512 exponential kernels: 16 lanes, two vectors of 8 doubles each; the table of 32
// entries is looked up with two-source permutes.
// GCC 12's AVX-512 intrinsic headers trigger false "uninitialized" warnings once inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <bit>
#include <cstdint>

#include "tarvo/simd/exp_kernels_levels.h"
#include "tarvo/simd/lane_ops.h"

#define ZEL_EXP_LEVEL avx512

namespace tarvo::exp_kernels::avx512 {
namespace {
struct Ops : simd_lanes::Avx512<std::ptrdiff_t> {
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
