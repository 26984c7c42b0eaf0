#pragma once
// The lane operations a kernel family's `Ops` starts from, for the instruction set of the
// translation unit that includes this header: loads and stores, loads of the first n lanes (the
// others 0) and stores of them (the others left alone), broadcast, and the four arithmetic
// operations, each rounded on its own. A family derives its `Ops` from one of these and adds what
// it needs. `I` is the family's index type.
//
// Everything here has internal linkage: translation units built for different instruction sets
// must never share a copy of these functions through the linker.

#include <cstddef>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace tarvo::simd_lanes {
namespace {

// One lane: a run never ends in a partial vector, and one-element steps take n = 1.
template <typename I>
struct Scalar {
  using V = float;
  static constexpr I L = 1;
  static V load(const float* p) { return *p; }
  static void store(float* p, V v) { *p = v; }
  static V load_first(const float* p, I n) { return n > 0 ? *p : 0.0f; }
  static void store_first(float* p, V v, I n) {
    if (n > 0) *p = v;
  }
  static V set1(float x) { return x; }
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V mul(V a, V b) { return a * b; }
  static V div(V a, V b) { return a / b; }
};

#if defined(__AVX2__)
template <typename I>
struct Avx2 {
  using V = __m256;
  static constexpr I L = 8;
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static __m256i first(I n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)),
                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static V load_first(const float* p, I n) { return _mm256_maskload_ps(p, first(n)); }
  static void store_first(float* p, V v, I n) { _mm256_maskstore_ps(p, first(n), v); }
  static V set1(float x) { return _mm256_set1_ps(x); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V div(V a, V b) { return _mm256_div_ps(a, b); }
};
#endif

}  // namespace
}  // namespace tarvo::simd_lanes
