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

// -1: no override.
std::atomic<int> forced{-1};

}  // namespace

SimdLevel detected_level() noexcept {
  static const SimdLevel detected = detect();
  return detected;
}

SimdLevel level() noexcept {
  const SimdLevel detected = detected_level();
  const int f = forced.load(std::memory_order_relaxed);
  return f < 0 ? detected : static_cast<SimdLevel>(f);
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
  forced.store(static_cast<int>(l), std::memory_order_relaxed);
  return true;
}
void clear_forced_level() noexcept { forced.store(-1, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace tarvo::simd
