// The SSE4.2 exponential kernels: 4 lanes, two vectors of 2 doubles each. Without fused
// multiply-adds the separate form is evaluated; the fused form's value is put in at the two
// inputs where the forms differ.
#include <bit>
#include <cstdint>

#include "tarvo/simd/exp_kernels_levels.h"
#include "tarvo/simd/lane_ops.h"

#define ZEL_EXP_LEVEL sse42

namespace tarvo::exp_kernels::sse42 {
namespace {
using Ops = simd_lanes::Sse42<std::ptrdiff_t>;
}  // namespace
}  // namespace tarvo::exp_kernels::sse42

#include "tarvo/simd/exp_kernels.inc"
