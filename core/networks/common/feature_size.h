#pragma once
#include <cstddef>

namespace networks {

// Time and frequency extent of a feature map [.., channels, time, frequency]; the networks carry
// it through their construction to check every layer's geometry before the first pass.
struct FeatureSize {
  std::size_t time = 0;
  std::size_t freq = 0;
  friend bool operator==(const FeatureSize&, const FeatureSize&) = default;
};

}  // namespace networks
