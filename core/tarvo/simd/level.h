#pragma once
// The process-wide SIMD level.
//
// Every SIMD kernel of the engine (GEMM, depthwise convolution, GRU gates) exists once per
// level and is picked by one switch on this value. The level is detected once per process, on
// its first read, as the best of AVX-512 (with FMA), AVX2 (with FMA) and SSE4.2 that the
// processor and the operating system offer; `None` runs the scalar forms.

#include <string_view>

namespace tarvo {

enum class SimdLevel : unsigned char { None = 0, Sse42 = 1, Avx2 = 2, Avx512 = 3 };

namespace simd {

// The level every kernel uses. The first call detects it (concurrent first callers wait for the
// one detection); later calls are one relaxed load.
[[nodiscard]] SimdLevel level() noexcept;

// What the processor offers, independent of any test override.
[[nodiscard]] SimdLevel detected_level() noexcept;

[[nodiscard]] std::string_view level_name(SimdLevel level) noexcept;

// Test-only: run the kernels at a lower level than detected, to compare the members with each
// other. Refuses (returns false) a level the machine does not have. Not for production code:
// the level must stay fixed while any kernel runs.
namespace testing {
bool force_level(SimdLevel level) noexcept;
void clear_forced_level() noexcept;
}  // namespace testing

}  // namespace simd
}  // namespace tarvo
