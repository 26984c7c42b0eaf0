// The scalar form of the depthwise kernels: blocks of 4 columns in the baseline x86-64
// instructions, multiply then add, so every value equals the SSE4.2 member's.
#include "tarvo/simd/depthwise_levels.h"
#include "tarvo/simd/lane_ops.h"

#define ZEL_DW_LEVEL scalar

namespace tarvo::conv2d::scalar {
namespace {
using Main = simd_lanes::Sse2<std::ptrdiff_t>;
using Quad = Main;
constexpr bool kHasQuad = false;
}  // namespace
}  // namespace tarvo::conv2d::scalar

#include "tarvo/simd/depthwise_kernels.inc"
