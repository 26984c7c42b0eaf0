// The AVX2 element-wise passes: 8 lanes, every operation rounded on its own (no fused
// multiply-add), so the bits are those of the scalar form.
#include <cstddef>
#include <cstdint>

#include "tarvo/simd/elementwise_levels.h"
#include "tarvo/simd/lane_ops.h"

#define ZEL_ELEMENTWISE_LEVEL avx2

namespace tarvo::elementwise_kernels::avx2 {
namespace {
using Ops = simd_lanes::Avx2<std::size_t>;
using Masked = Ops;
}  // namespace
}  // namespace tarvo::elementwise_kernels::avx2

#include "tarvo/simd/elementwise_kernels.inc"
