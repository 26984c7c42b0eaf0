#pragma once
// Fixed delay line: a ring prefilled with `delay` zeros; every call pushes and pops
// the same count, so the ring holds exactly `delay` samples between calls.

#include <cstddef>
#include <span>

#include "dsp/ringbuffer_local.h"

namespace dsp {

class Delay {
 public:
  // capacity must be at least delay + the largest block later passed to process().
  void prepare(std::size_t capacity, std::size_t delay) { ring_.prepare(capacity, delay); }
  // Delays the samples in place; stops the process if the ring is unprepared or too small.
  void process(std::span<float> samples) noexcept;
  // Back to `delay` zeros (a reset).
  void refill() noexcept { ring_.refill(); }

  [[nodiscard]] std::size_t delay() const noexcept { return ring_.latency(); }
  [[nodiscard]] const RingbufferLocal& ring() const noexcept { return ring_; }

 private:
  RingbufferLocal ring_;
};

}  // namespace dsp
