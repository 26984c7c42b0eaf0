// The element-wise passes: the scalar member (this translation unit is built for the baseline
// instruction set) and the choice of member by level.
#include "tarvo/simd/elementwise.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "tarvo/simd/elementwise_levels.h"
#include "tarvo/simd/lane_ops.h"

#define ZEL_ELEMENTWISE_LEVEL scalar

namespace tarvo::elementwise_kernels::scalar {
namespace {
using Ops = simd_lanes::Scalar<std::size_t>;
}  // namespace
}  // namespace tarvo::elementwise_kernels::scalar

#include "tarvo/simd/elementwise_kernels.inc"

namespace tarvo::elementwise {

const Kernels& kernels_at(SimdLevel level) noexcept {
  switch (level) {
    case SimdLevel::Avx512:
    case SimdLevel::Avx2:
      return elementwise_kernels::avx2::kKernels;
    case SimdLevel::Sse42:
    case SimdLevel::None:
      break;
  }
  return elementwise_kernels::scalar::kKernels;
}

const Kernels& kernels() noexcept { return kernels_at(simd::level()); }

}  // namespace tarvo::elementwise
