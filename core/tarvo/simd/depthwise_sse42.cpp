// The SSE4.2 depthwise kernels: blocks of 4 columns, multiply then add.
#include "tarvo/simd/depthwise_levels.h"
#include "tarvo/simd/lane_ops.h"

#define ZEL_DW_LEVEL sse42

namespace tarvo::conv2d::sse42 {
namespace {
using Main = simd_lanes::Sse42<std::ptrdiff_t>;
using Quad = Main;
constexpr bool kHasQuad = false;
}  // namespace
}  // namespace tarvo::conv2d::sse42

#include "tarvo/simd/depthwise_kernels.inc"
