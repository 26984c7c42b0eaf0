/*
 * Turns a stored duration into a hop count: 30 ms at 48000 Hz with hop 480 gives 3.
 */
#include "zelmodel/duration.h"

#include "common/checked.h"

namespace zelmodel {

std::size_t duration_to_hops(Duration d, std::uint32_t rate, std::size_t hop) noexcept {
  const float hops = d.as_secs_f32() * static_cast<float>(rate) / static_cast<float>(hop);
  return common::round_to_count<std::size_t>(hops);
}

}  // namespace zelmodel
