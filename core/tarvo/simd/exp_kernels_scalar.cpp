// The scalar form of the exponential kernels: 4 lanes in the baseline x86-64 instructions (SSE2),
// two vectors of 2 doubles each, otherwise as the SSE4.2 member: the separate form, with the
// fused form's value put in at the two inputs where the forms differ.
#include <bit>
#include <cstdint>

#include "tarvo/simd/exp_kernels_levels.h"
#include "tarvo/simd/lane_ops.h"

#define ZEL_EXP_LEVEL scalar

namespace tarvo::exp_kernels::scalar {
namespace {
using Ops = simd_lanes::Sse2<std::ptrdiff_t>;
}  // namespace
}  // namespace tarvo::exp_kernels::scalar

#include "tarvo/simd/exp_kernels.inc"
