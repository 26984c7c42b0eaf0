// The scalar form of the depthwise kernels: blocks of 4 columns in plain f32 arithmetic,
// multiply then add, so every value equals the SSE4.2 member's.
#include "tarvo/simd/depthwise_levels.h"

#define ZEL_DW_LEVEL scalar

namespace tarvo::conv2d::scalar {
namespace {
struct Main {
  struct V {
    float v[4];
  };
  static constexpr std::ptrdiff_t L = 4;
  static V zero() { return V{{0.0f, 0.0f, 0.0f, 0.0f}}; }
  static V load(const float* p) { return V{{p[0], p[1], p[2], p[3]}}; }
  static void store(float* p, const V& x) {
    for (int i = 0; i < 4; ++i) p[i] = x.v[i];
  }
  static V bcast(float t) { return V{{t, t, t, t}}; }
  static V muladd(const V& x, const V& t, V acc) {
    for (int i = 0; i < 4; ++i) acc.v[i] = acc.v[i] + t.v[i] * x.v[i];
    return acc;
  }
  static void deinterleave(const float* p, V& even, V& odd) {
    for (int i = 0; i < 4; ++i) {
      even.v[i] = p[2 * i];
      odd.v[i] = p[2 * i + 1];
    }
  }
};
using Quad = Main;
constexpr bool kHasQuad = false;
}  // namespace
}  // namespace tarvo::conv2d::scalar

#include "tarvo/simd/depthwise_kernels.inc"
