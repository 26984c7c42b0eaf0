// The element-wise passes: the scalar member (this translation unit is built for the baseline
// instruction set) and the choice of member by level.
#include "tarvo/simd/elementwise.h"

#include <cstddef>
#include <cstdint>

#include "tarvo/simd/elementwise_levels.h"
#include "tarvo/simd/lane_ops.h"

#define ZEL_ELEMENTWISE_LEVEL scalar

namespace tarvo::elementwise_kernels::scalar {
namespace {
using Ops = simd_lanes::Scalar<std::size_t>;
using Masked = simd_lanes::Sse2<std::size_t>;  // the baseline's four lanes
}  // namespace
}  // namespace tarvo::elementwise_kernels::scalar

#include "tarvo/simd/elementwise_kernels.inc"

namespace tarvo::elementwise {
namespace {

// SSE4.2 runs the scalar form, AVX-512 the AVX2 members (see kernels_at).
constexpr simd::PerLevel<const Kernels*> kMembers{
    &elementwise_kernels::scalar::kKernels, &elementwise_kernels::scalar::kKernels,
    &elementwise_kernels::avx2::kKernels, &elementwise_kernels::avx2::kKernels};

}  // namespace

const Kernels& kernels_at(SimdLevel level) noexcept { return *kMembers.at(level); }

const Kernels& kernels() noexcept { return *kMembers.active(); }

}  // namespace tarvo::elementwise
