/*
 * Fixes the sizes for regrouping blocks into hops: latency is derived from the two lengths, and
 * members are written only once block + latency is known to fit.
 */
#include "dsp/adapter_core.h"

#include <numeric>

#include "common/checked.h"

namespace dsp {

std::size_t adapter_latency(std::size_t block_size, std::size_t hop_size, bool variable) noexcept {
  if (variable) return hop_size - 1;
  // Blocks of 256 and hops of 480 share gcd 32, so leftovers are multiples of 32, at most 448.
  return hop_size - std::gcd(block_size, hop_size);
}

std::optional<AdapterError> AdapterCore::prepare(std::size_t block_size, std::size_t hop_size,
                                                 bool variable) {
  if (block_size == 0) return AdapterError::kBlockSizeZero;
  if (hop_size == 0) return AdapterError::kHopZero;
  const std::size_t latency = adapter_latency(block_size, hop_size, variable);
  const auto capacity = common::checked_add(block_size, latency);
  if (!capacity) return AdapterError::kSizeOverflow;
  block_size_ = block_size;
  hop_size_ = hop_size;
  variable_ = variable;
  latency_ = latency;
  hop_buffer_.assign(hop_size, 0.0f);
  input_.prepare(*capacity, 0);
  return std::nullopt;
}

}  // namespace dsp
