/*
 * Mixes a repeatable noise sequence into the analysis input: prepare sets the filter pole and
 * measures the gain, each apply continues the sequence, and reset starts it again from the seed.
 * prepare must run first, since until then buffer is empty and g is 0.
 */
#include "processor/noise_floor.h"

#include <algorithm>
#include <cmath>

namespace processor {

void NoiseFloor::prepare(std::uint32_t rate, std::size_t hop) {
  // The pole is 0.99 at 16 kHz and is rescaled to keep its time constant: 48 kHz gives 0.99^(1/3),
  // about 0.9967.
  c = static_cast<float>(std::pow(0.99, 16000.0 / static_cast<double>(rate)));
  // Measure the filtered generator's level once, so that the added noise has an RMS of -65 dBFS.
  constexpr int kSteps = 400000;
  state = kSeed;
  y = 0.0f;
  double sum = 0.0;
  for (int i = 0; i < kSteps; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const float u = static_cast<float>(state) * 2.3283064e-10f * 2.0f - 1.0f;
    y = y * c + u * (1.0f - c);
    sum += static_cast<double>(y) * static_cast<double>(y);
  }
  g = static_cast<float>(std::sqrt(kSteps / sum)) * 0.0005623413f;
  state = kSeed;
  y = 0.0f;
  buffer.assign(hop, 0.0f);
}

void NoiseFloor::reset() noexcept {
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  state = kSeed;
  y = 0.0f;
}

void NoiseFloor::apply(std::span<const float> x) noexcept {
  for (std::size_t i = 0; i < x.size(); ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const float u = static_cast<float>(state) * 2.3283064e-10f * 2.0f - 1.0f;
    y = y * c + u * (1.0f - c);
    buffer[i] = x[i] + g * y;
  }
}

}  // namespace processor
