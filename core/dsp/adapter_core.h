#pragma once
// Block-size adapter: regroups the caller's blocks into hops with a fixed latency.
//
// Owners push each block into the input ring, pop hops of h samples while the ring
// holds that many, and (a processor) push the processed hops into an output ring of
// capacity block + latency prefilled with latency zeros, from which the block is
// popped. The output then lags the input by exactly latency() samples plus the hop
// processing's own delay, and the output ring always holds the block being popped.

#include <cstddef>
#include <optional>
#include <vector>

#include "dsp/ringbuffer_local.h"

namespace dsp {

enum class AdapterError {
  kBlockSizeZero,
  kHopZero,
  kSizeOverflow,  // block + latency does not fit a size
};

// Worst-case samples held back when blocks of block_size meet hops of hop_size:
// hop - 1 for variable blocks (at most block_size each), else hop - gcd(block, hop),
// the largest remainder of k * block modulo hop. Both sizes must be above 0.
[[nodiscard]] std::size_t adapter_latency(std::size_t block_size, std::size_t hop_size,
                                          bool variable) noexcept;

class AdapterCore {
 public:
  // On an error nothing is changed; the owner reports the configuration as unsupported.
  [[nodiscard]] std::optional<AdapterError> prepare(std::size_t block_size, std::size_t hop_size,
                                                    bool variable);

  [[nodiscard]] RingbufferLocal& input() noexcept { return input_; }
  [[nodiscard]] std::vector<float>& hop_buffer() noexcept { return hop_buffer_; }
  [[nodiscard]] std::size_t block_size() const noexcept { return block_size_; }
  [[nodiscard]] std::size_t hop_size() const noexcept { return hop_size_; }
  [[nodiscard]] std::size_t latency() const noexcept { return latency_; }
  [[nodiscard]] bool variable() const noexcept { return variable_; }

 private:
  RingbufferLocal input_;
  std::vector<float> hop_buffer_;
  std::size_t block_size_ = 0;
  std::size_t hop_size_ = 0;
  std::size_t latency_ = 0;
  bool variable_ = false;
};

}  // namespace dsp
