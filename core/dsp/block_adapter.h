#pragma once
// Block adapter: regroups the caller's blocks of samples into hops with a fixed latency.
//
// Each block goes into an input ring; while the ring holds a hop of h samples, the hop is popped
// and handed to the owner's callback. An adapter that returns blocks (AdapterOutput::Blocks)
// pushes the processed hop into an output ring of capacity block + latency prefilled with latency
// zeros, and pops the block from it: the output lags the input by exactly latency() samples plus
// the hop processing's own delay, and the output ring always holds the block being popped. An
// adapter that only consumes hops (AdapterOutput::None) has no output ring.
//
//   dsp::BlockAdapter adapter;
//   if (!adapter.prepare(256, 480, false, dsp::AdapterOutput::Blocks)) refuse();  // allocates
//   adapter.process(block, [&](std::span<float> hop) { ... });  // per block, no allocation
//
// prepare() checks every size and turns an allocation that cannot be made into an error;
// process(), consume() and reset() never allocate and take no lock.

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "common/result.h"
#include "dsp/ringbuffer_local.h"

namespace dsp {

// The largest block + latency, in samples, that an adapter sizes its rings for.
inline constexpr std::size_t kMaxAdapterRingSamples = std::size_t{1} << 40;

enum class AdapterError {
  BlockSizeZero,
  HopZero,
  SizeOverflow,  // block + latency overflows or exceeds kMaxAdapterRingSamples
  OutOfMemory,   // the rings could not be allocated
};

// Where the hops go after the owner's callback.
enum class AdapterOutput {
  Blocks,  // back to the caller: each call returns as many samples as it brought
  None,    // nowhere: the owner consumes each hop
};

struct AdapterSizes {
  std::size_t latency = 0;        // samples held back, at most
  std::size_t ring_capacity = 0;  // block + latency, for the input and the output ring
};

// Worst-case samples held back when blocks of block_size meet hops of hop_size:
// hop - 1 for variable blocks (at most block_size each), else hop - gcd(block, hop),
// the largest remainder of k * block modulo hop. Both sizes must be above 0.
[[nodiscard]] std::size_t adapter_latency(std::size_t block_size, std::size_t hop_size,
                                          bool variable) noexcept;

// The checked sizes of an adapter, or why it cannot be built; nothing is allocated.
[[nodiscard]] common::Result<AdapterSizes, AdapterError> plan_adapter(std::size_t block_size,
                                                                      std::size_t hop_size,
                                                                      bool variable) noexcept;

class BlockAdapter {
 public:
  // Sizes the rings for blocks of block_size (or at most that with `variable`) and hops of
  // hop_size, empty but for the output's latency zeros. On an error nothing is changed.
  [[nodiscard]] common::Result<void, AdapterError> prepare(std::size_t block_size, std::size_t hop_size,
                                                           bool variable, AdapterOutput output) noexcept;

  // Whether a block of n samples may be passed: exactly block_size, or at most that for
  // variable blocks. An unprepared adapter accepts none.
  [[nodiscard]] bool accepts(std::size_t n) const noexcept {
    if (block_size_ == 0) return false;
    return variable_ ? n <= block_size_ : n == block_size_;
  }

  // Regroups `input` into hops, calls hop(std::span<float>) on each (which may change it in
  // place) and writes the samples that leave the output ring into `output`, which has the size of
  // `input` and may be the same memory. False, with `output` left as it came, when the adapter
  // does not accept the length; false as well if a ring refused, which a prepared Blocks adapter
  // never does.
  template <typename Hop>
  [[nodiscard]] bool process(std::span<const float> input, std::span<float> output, Hop&& hop) noexcept {
    if (output.size() != input.size() || !accepts(input.size()) || !input_.push(input)) return false;
    const std::span<float> buffer(hop_buffer_);
    while (input_.occupied() >= hop_size_) {
      input_.pop(buffer);
      hop(buffer);
      if (!output_.push(buffer)) return false;
    }
    return output_.pop(output);
  }

  // The same in place: `block` leaves as the output.
  template <typename Hop>
  [[nodiscard]] bool process(std::span<float> block, Hop&& hop) noexcept {
    return process(block, block, std::forward<Hop>(hop));
  }

  // Regroups `input` into hops and calls hop(std::span<float>) on each; the hop is the adapter's
  // own buffer, so the callback may work in place, and nothing comes back. False, with nothing
  // changed, when the adapter does not accept the length.
  template <typename Hop>
  [[nodiscard]] bool consume(std::span<const float> input, Hop&& hop) noexcept {
    if (!accepts(input.size()) || !input_.push(input)) return false;
    const std::span<float> buffer(hop_buffer_);
    while (input_.occupied() >= hop_size_) {
      input_.pop(buffer);
      hop(buffer);
    }
    return true;
  }

  // Discards every held sample and puts the output's latency zeros back.
  void reset() noexcept;

  [[nodiscard]] std::size_t block_size() const noexcept { return block_size_; }
  [[nodiscard]] std::size_t hop_size() const noexcept { return hop_size_; }
  [[nodiscard]] std::size_t latency() const noexcept { return latency_; }
  [[nodiscard]] bool variable() const noexcept { return variable_; }
  [[nodiscard]] std::size_t ring_capacity() const noexcept { return input_.capacity(); }
  // Samples waiting in the input ring for a whole hop.
  [[nodiscard]] std::size_t pending() const noexcept { return input_.occupied(); }

 private:
  RingbufferLocal input_;
  RingbufferLocal output_;
  std::vector<float> hop_buffer_;
  std::size_t block_size_ = 0;
  std::size_t hop_size_ = 0;
  std::size_t latency_ = 0;
  bool variable_ = false;
};

}  // namespace dsp
