#pragma once
// Checked size arithmetic and saturating float-to-integer conversion.
//
// Every size that comes from a model file or a caller passes through these
// before it sizes an allocation or a loop.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace common {

template <typename T>
[[nodiscard]] constexpr std::optional<T> checked_add(T a, T b) noexcept {
  static_assert(std::is_integral_v<T>);
  T out{};
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <typename T>
[[nodiscard]] constexpr std::optional<T> checked_sub(T a, T b) noexcept {
  static_assert(std::is_integral_v<T>);
  T out{};
  if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <typename T>
[[nodiscard]] constexpr std::optional<T> checked_mul(T a, T b) noexcept {
  static_assert(std::is_integral_v<T>);
  T out{};
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// Product of several sizes, nullopt on overflow.
template <typename T, typename... Rest>
[[nodiscard]] constexpr std::optional<T> checked_product(T first, Rest... rest) noexcept {
  std::optional<T> acc = first;
  ((acc = acc ? checked_mul<T>(*acc, static_cast<T>(rest)) : std::nullopt), ...);
  return acc;
}

// Float to integer like a checked cast: NaN gives 0, values below the range the
// minimum, above it the maximum, everything else truncates toward zero.
template <typename Int, typename Float>
[[nodiscard]] constexpr Int saturating_cast(Float value) noexcept {
  static_assert(std::is_integral_v<Int> && std::is_floating_point_v<Float>);
  if (std::isnan(value)) return 0;
  // The limits as floats; max() rounds up to 2^N, so ">=" is the overflow test.
  constexpr auto lo = static_cast<Float>(std::numeric_limits<Int>::min());
  constexpr auto hi = static_cast<Float>(std::numeric_limits<Int>::max());
  if (value <= lo) return std::numeric_limits<Int>::min();
  if (value >= hi) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

// Duration to a count of frames or samples: round half away from zero in f32,
// then saturate.
template <typename Int>
[[nodiscard]] inline Int round_to_count(float value) noexcept {
  return saturating_cast<Int>(std::roundf(value));
}

}  // namespace common
