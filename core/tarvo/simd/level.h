#pragma once
// The process-wide SIMD level, and the kernels chosen by it.
//
// Every SIMD kernel of the engine (GEMM, depthwise convolution, GRU gates, the exponential and
// the element-wise passes) exists once per level. Each family lists its members once, in a
// `PerLevel` table, and runs the member of the active level. The level is decided once, when the
// library starts, as the best of AVX-512 (with FMA), AVX2 (with FMA) and SSE4.2 that the
// processor and the operating system offer; `None` runs the scalar forms. Only the test override
// changes it afterwards, and every family follows at its next call.

#include <array>
#include <cstddef>
#include <string_view>

namespace tarvo {

enum class SimdLevel : unsigned char { None = 0, Sse42 = 1, Avx2 = 2, Avx512 = 3 };

inline constexpr std::size_t kSimdLevelCount = 4;

namespace simd {

// The level every kernel uses: one relaxed load. Decided when the library starts; a call that
// comes earlier (another library's start-up) decides it then.
[[nodiscard]] SimdLevel level() noexcept;

// What the processor offers, independent of any test override.
[[nodiscard]] SimdLevel detected_level() noexcept;

[[nodiscard]] std::string_view level_name(SimdLevel level) noexcept;

// A kernel family's members, one per level in SimdLevel order (a level may repeat another's
// member where it has nothing better).
template <class Members>
class PerLevel {
 public:
  constexpr PerLevel(Members none, Members sse42, Members avx2, Members avx512) noexcept
      : members_{none, sse42, avx2, avx512} {}

  // The member of a given level (tests and benchmarks; a level the machine has).
  [[nodiscard]] constexpr const Members& at(SimdLevel level) const noexcept {
    return members_[static_cast<std::size_t>(level)];
  }
  // The member of the process-wide level.
  [[nodiscard]] const Members& active() const noexcept { return at(level()); }

 private:
  std::array<Members, kSimdLevelCount> members_;
};

// Test-only: run the kernels at a lower level than detected, to compare the members with each
// other. Refuses (returns false) a level the machine does not have. Not for production code:
// the level must stay fixed while any kernel runs.
namespace testing {
bool force_level(SimdLevel level) noexcept;
// Back to the detected level.
void clear_forced_level() noexcept;
}  // namespace testing

}  // namespace simd
}  // namespace tarvo
