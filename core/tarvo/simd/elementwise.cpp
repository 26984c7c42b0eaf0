// The element-wise passes: the scalar member (this translation unit is built for the baseline
// instruction set) and the choice of member by level.
#include "tarvo/simd/elementwise.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "tarvo/simd/elementwise_levels.h"

#define ZEL_ELEMENTWISE_LEVEL scalar

namespace tarvo::elementwise_kernels::scalar {
namespace {
struct Ops {
  using V = float;
  static constexpr std::size_t L = 1;
  static V load(const float* p) { return *p; }
  static void store(float* p, V v) { *p = v; }
  // One lane: a run never ends in a partial vector, and one-element steps take n = 1.
  static V load_first(const float* p, std::size_t n) { return n > 0 ? *p : 0.0f; }
  static void store_first(float* p, V v, std::size_t n) {
    if (n > 0) *p = v;
  }
  static V set1(float x) { return x; }
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V mul(V a, V b) { return a * b; }
  static V div(V a, V b) { return a / b; }
  static V sqrt(V a) { return std::sqrt(a); }
};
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
