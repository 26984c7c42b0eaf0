#pragma once
// Durations stored in model files, and their conversion to hop counts.

#include <cstddef>
#include <cstdint>

namespace zelmodel {

// Seconds and nanoseconds as decoded; nanoseconds are always below 1e9.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  // Whole seconds plus the fraction, in f32 like every duration the audio
  // path turns into a count.
  [[nodiscard]] float as_secs_f32() const noexcept {
    return static_cast<float>(seconds) + static_cast<float>(nanoseconds) / 1e9f;
  }

  friend bool operator==(const Duration&, const Duration&) = default;
};

// A duration as a whole number of hops at the rate in use: seconds · rate / hop,
// rounded half away from zero in f32; negative or NaN results count as 0 and
// results beyond the range saturate.
[[nodiscard]] std::size_t duration_to_hops(Duration d, std::uint32_t rate, std::size_t hop) noexcept;

}  // namespace zelmodel
