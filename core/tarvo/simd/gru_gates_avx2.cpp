// The AVX2 GRU gate kernel: 8 lanes, fused multiply-add where the gate formulas allow it.
#include <immintrin.h>

#include "tarvo/simd/gru_gates_levels.h"
#include "tarvo/simd/lane_ops.h"

#define ZEL_GRU_LEVEL avx2

namespace tarvo::gru_kernels::avx2 {
namespace {
struct Ops : simd_lanes::Avx2<std::ptrdiff_t> {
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
