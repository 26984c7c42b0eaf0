#pragma once
// Low-level noise added to the analysis input, so that digital silence does not reach the analysis
// network as exact zeros. An xorshift generator through a one-pole low-pass, scaled to an RMS of
// -65 dBFS.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace processor {

struct NoiseFloor {
  static constexpr std::uint32_t kSeed = 0x5eed1eaf;
  std::vector<float> buffer;
  std::uint32_t state = kSeed;
  float c = 0.99f;
  float y = 0.0f;
  float g = 0.0f;

  void prepare(std::uint32_t rate, std::size_t hop);
  void reset() noexcept;
  // Writes x + noise into the buffer.
  void apply(std::span<const float> x) noexcept;
};

}  // namespace processor
