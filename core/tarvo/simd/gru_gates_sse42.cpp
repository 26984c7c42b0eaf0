// The SSE4.2 GRU gate kernel: 4 lanes, separate multiply and add.
#include <immintrin.h>

#include "tarvo/simd/gru_gates_levels.h"

#define ZEL_GRU_LEVEL sse42

namespace tarvo::gru_kernels::sse42 {
namespace {
struct Ops {
  using V = __m128;
  static constexpr std::ptrdiff_t L = 4;
  static V load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, V v) { _mm_storeu_ps(p, v); }
  static V load_first(const float* p, std::ptrdiff_t n) {
    alignas(16) float tmp[L] = {};
    for (std::ptrdiff_t i = 0; i < n; ++i) tmp[i] = p[i];
    return _mm_load_ps(tmp);
  }
  static void store_first(float* p, V v, std::ptrdiff_t n) {
    alignas(16) float tmp[L];
    _mm_store_ps(tmp, v);
    for (std::ptrdiff_t i = 0; i < n; ++i) p[i] = tmp[i];
  }
  static V set1(float x) { return _mm_set1_ps(x); }
  static V add(V a, V b) { return _mm_add_ps(a, b); }
  static V sub(V a, V b) { return _mm_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm_mul_ps(a, b); }
  static V div(V a, V b) { return _mm_div_ps(a, b); }
  static V max(V a, V b) { return _mm_max_ps(a, b); }
  static V min(V a, V b) { return _mm_min_ps(a, b); }
  static V round_even(V a) { return _mm_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static V pow2(V t) {
    return _mm_castsi128_ps(
        _mm_add_epi32(_mm_slli_epi32(_mm_cvtps_epi32(t), 23), _mm_set1_epi32(0x3F800000)));
  }
  static V muladd(V a, V b, V c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
};
}  // namespace
}  // namespace tarvo::gru_kernels::sse42

#include "tarvo/simd/gru_gates_kernels.inc"
