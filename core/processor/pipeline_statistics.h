#pragma once
// What the hops of one processor block add to its telemetry.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace processor {

struct PipelineStatistics {
  std::uint64_t model_samples = 0;
  std::uint64_t speech_samples = 0;
  std::uint64_t input_clipping_samples = 0;
  std::uint64_t output_clipping_samples = 0;
  double signal_power = 0.0;
  double noise_power = 0.0;
  bool statistics_enabled = false;
};

// Samples at or beyond full scale.
[[nodiscard]] inline std::size_t count_clipping(std::span<const float> x) noexcept {
  std::size_t n = 0;
  for (float v : x) n += std::fabs(v) >= 1.0f ? 1 : 0;
  return n;
}

}  // namespace processor
