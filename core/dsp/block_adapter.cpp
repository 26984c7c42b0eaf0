/*
 * Plans the ring sizes for regrouping blocks into hops, then builds the buffers from that plan.
 * Planning only computes and checks, so prepare() refuses bad sizes before it allocates. The
 * buffers and the sizes they were built for replace the old ones together.
 */
#include "dsp/block_adapter.h"

#include <new>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "common/checked.h"

namespace dsp {

std::size_t adapter_latency(std::size_t block_size, std::size_t hop_size, bool variable) noexcept {
  if (variable) return hop_size - 1;
  // When the hop divides the block, as with 512 and 128, this gives 0: each block is whole hops.
  return hop_size - std::gcd(block_size, hop_size);
}

common::Result<AdapterSizes, AdapterError> plan_adapter(std::size_t block_size, std::size_t hop_size,
                                                        bool variable) noexcept {
  if (block_size == 0) return AdapterError::BlockSizeZero;
  if (hop_size == 0) return AdapterError::HopZero;
  const std::size_t latency = adapter_latency(block_size, hop_size, variable);
  const auto capacity = common::checked_add(block_size, latency);
  // The overflow test must come first, as the sum can be read only if it exists.
  if (!capacity || *capacity > kMaxAdapterRingSamples) return AdapterError::SizeOverflow;
  return AdapterSizes{latency, *capacity};
}

common::Result<void, AdapterError> BlockAdapter::prepare(std::size_t block_size, std::size_t hop_size,
                                                         bool variable, AdapterOutput output) noexcept {
  const auto planned = plan_adapter(block_size, hop_size, variable);
  if (!planned) return planned.error();
  const AdapterSizes sizes = planned.value();
  // Built aside and moved in, so that a failed allocation leaves the adapter as it was.
  RingbufferLocal input;
  RingbufferLocal output_ring;
  std::vector<float> hop_buffer;
  try {
    hop_buffer.assign(hop_size, 0.0f);
    input.prepare(sizes.ring_capacity, 0);
    // With blocks of 256 and hops of 480, the first block completes no hop, so its output is 256
    // of the 448 zeros.
    if (output == AdapterOutput::Blocks) output_ring.prepare(sizes.ring_capacity, sizes.latency);
  } catch (const std::bad_alloc&) {
    return AdapterError::OutOfMemory;
  } catch (const std::length_error&) {
    // A vector asked for more than max_size() throws this instead of bad_alloc; escaping a
    // noexcept function, it would end the process.
    return AdapterError::OutOfMemory;
  }
  input_ = std::move(input);
  output_ = std::move(output_ring);
  hop_buffer_ = std::move(hop_buffer);
  block_size_ = block_size;
  hop_size_ = hop_size;
  latency_ = sizes.latency;
  variable_ = variable;
  return {};
}

void BlockAdapter::reset() noexcept {
  input_.refill();
  output_.refill();
}

}  // namespace dsp
