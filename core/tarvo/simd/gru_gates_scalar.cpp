// The scalar form of the GRU gate kernel: every multiply and add rounded on its own. Each unit is
// computed independently of its neighbours, so one unit at a time gives the values of any lane
// grouping.
#include <bit>
#include <cmath>
#include <cstdint>

#include "common/checked.h"
#include "tarvo/simd/gru_gates_levels.h"
#include "tarvo/simd/lane_ops.h"

#define ZEL_GRU_LEVEL scalar

namespace tarvo::gru_kernels::scalar {
namespace {
struct Ops : simd_lanes::Scalar<std::ptrdiff_t> {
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
