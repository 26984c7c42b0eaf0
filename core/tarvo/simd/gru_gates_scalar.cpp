// The scalar form of the GRU gate kernel: every multiply and add rounded on its own. Each unit is
// computed independently of its neighbours, so one unit at a time gives the values of any lane
// grouping.
#include <bit>
#include <cmath>
#include <cstdint>

#include "common/checked.h"
#include "tarvo/simd/gru_gates_levels.h"

#define ZEL_GRU_LEVEL scalar

namespace tarvo::gru_kernels::scalar {
namespace {
struct Ops {
  using V = float;
  static constexpr std::ptrdiff_t L = 1;
  static V load(const float* p) { return *p; }
  static void store(float* p, V v) { *p = v; }
  // One lane: a row never ends in a partial vector.
  static V load_first(const float* p, std::ptrdiff_t n) { return n > 0 ? *p : 0.0f; }
  static void store_first(float* p, V v, std::ptrdiff_t n) {
    if (n > 0) *p = v;
  }
  static V set1(float x) { return x; }
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V mul(V a, V b) { return a * b; }
  static V div(V a, V b) { return a / b; }
  static V max(V a, V b) { return a > b ? a : b; }
  static V min(V a, V b) { return a < b ? a : b; }
  static V round_even(V a) { return std::nearbyint(a); }  // the default rounding mode: ties to even
  static V pow2(V t) {
    const auto i = static_cast<std::uint32_t>(common::saturating_cast<std::int32_t>(t));
    return std::bit_cast<float>((i << 23) + 0x3F800000u);
  }
  static V muladd(V a, V b, V c) { return a * b + c; }  // -ffp-contract=off: never fused
};
}  // namespace
}  // namespace tarvo::gru_kernels::scalar

#include "tarvo/simd/gru_gates_kernels.inc"
