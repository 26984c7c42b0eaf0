// The SSE4.2 depthwise kernels: blocks of 4 columns, multiply then add.
#include <immintrin.h>

#include "tarvo/simd/depthwise_levels.h"

#define ZEL_DW_LEVEL sse42

namespace tarvo::conv2d::sse42 {
namespace {
struct Main {
  using V = __m128;
  static constexpr std::ptrdiff_t L = 4;
  static V zero() { return _mm_setzero_ps(); }
  static V load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, V x) { _mm_storeu_ps(p, x); }
  static V bcast(float t) { return _mm_set1_ps(t); }
  static V muladd(V x, V t, V acc) { return _mm_add_ps(acc, _mm_mul_ps(t, x)); }
  static void deinterleave(const float* p, V& even, V& odd) {
    const V a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
    even = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
  }
};
using Quad = Main;
constexpr bool kHasQuad = false;
}  // namespace
}  // namespace tarvo::conv2d::sse42

#include "tarvo/simd/depthwise_kernels.inc"
