// The AVX-512 depthwise kernels: blocks of 16, then 4 columns, fused multiply-add.
#include "tarvo/simd/depthwise_levels.h"
#include "tarvo/simd/lane_ops.h"

#define ZEL_DW_LEVEL avx512

namespace tarvo::conv2d::avx512 {
namespace {
using Main = simd_lanes::Avx512<std::ptrdiff_t>;
using Quad = simd_lanes::Avx2Quad<std::ptrdiff_t>;
constexpr bool kHasQuad = true;
}  // namespace
}  // namespace tarvo::conv2d::avx512

#include "tarvo/simd/depthwise_kernels.inc"
