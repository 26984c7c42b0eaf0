// The AVX-512 GRU gate kernel: 16 lanes, fused multiply-add where the gate formulas allow it.
// GCC 12's AVX-512 intrinsic headers trigger false "uninitialized" warnings once inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "tarvo/simd/gru_gates_levels.h"

#define ZEL_GRU_LEVEL avx512

namespace tarvo::gru_kernels::avx512 {
namespace {
struct Ops {
  using V = __m512;
  static constexpr std::ptrdiff_t L = 16;
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static __mmask16 first(std::ptrdiff_t n) { return static_cast<__mmask16>((1u << n) - 1u); }
  static V load_first(const float* p, std::ptrdiff_t n) { return _mm512_maskz_loadu_ps(first(n), p); }
  static void store_first(float* p, V v, std::ptrdiff_t n) { _mm512_mask_storeu_ps(p, first(n), v); }
  static V set1(float x) { return _mm512_set1_ps(x); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static V div(V a, V b) { return _mm512_div_ps(a, b); }
  static V max(V a, V b) { return _mm512_max_ps(a, b); }
  static V min(V a, V b) { return _mm512_min_ps(a, b); }
  static V round_even(V a) { return _mm512_roundscale_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static V pow2(V t) {
    return _mm512_castsi512_ps(
        _mm512_add_epi32(_mm512_slli_epi32(_mm512_cvtps_epi32(t), 23), _mm512_set1_epi32(0x3F800000)));
  }
  static V muladd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
};
}  // namespace
}  // namespace tarvo::gru_kernels::avx512

#include "tarvo/simd/gru_gates_kernels.inc"
