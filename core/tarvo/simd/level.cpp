#include "tarvo/simd/level.h"

#include <atomic>

namespace tarvo::simd {
namespace {

SimdLevel detect() noexcept {
  __builtin_cpu_init();
  // libgcc's feature bits already include the operating system's support of the wider
  // register state (XCR0), so a set bit means the instructions can run.
  const bool fma = __builtin_cpu_supports("fma") != 0;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") && fma) return SimdLevel::Avx512;
  if (__builtin_cpu_supports("avx2") && fma) return SimdLevel::Avx2;
  if (__builtin_cpu_supports("sse4.2")) return SimdLevel::Sse42;
  return SimdLevel::None;
}

constexpr int kUndecided = -1;

// The level the kernels run at. Constant-initialised, so that it reads as undecided (never as
// a level) before the library's start-up has run.
constinit std::atomic<int> active{kUndecided};

// Decided when the library's static objects are built, so that no kernel call pays for it.
[[maybe_unused]] const SimdLevel decided_at_start = level();

}  // namespace

SimdLevel detected_level() noexcept {
  static const SimdLevel detected = detect();
  return detected;
}

SimdLevel level() noexcept {
  const int current = active.load(std::memory_order_relaxed);
  if (current != kUndecided) [[likely]]
    return static_cast<SimdLevel>(current);
  // Only before the start-up ran. A concurrent override wins over the detection.
  int expected = kUndecided;
  active.compare_exchange_strong(expected, static_cast<int>(detected_level()), std::memory_order_relaxed);
  return static_cast<SimdLevel>(active.load(std::memory_order_relaxed));
}

std::string_view level_name(SimdLevel l) noexcept {
  switch (l) {
    case SimdLevel::None:
      return "scalar";
    case SimdLevel::Sse42:
      return "sse4.2";
    case SimdLevel::Avx2:
      return "avx2";
    case SimdLevel::Avx512:
      return "avx512";
  }
  return "unknown";
}

namespace testing {
bool force_level(SimdLevel l) noexcept {
  if (static_cast<int>(l) > static_cast<int>(detected_level())) return false;
  active.store(static_cast<int>(l), std::memory_order_relaxed);
  return true;
}
void clear_forced_level() noexcept {
  active.store(static_cast<int>(detected_level()), std::memory_order_relaxed);
}
}  // namespace testing

}  // namespace tarvo::simd
