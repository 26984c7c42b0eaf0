#pragma once
// Single-threaded ring buffer of samples with a fixed prefill ("latency").
//
// Indices run modulo twice the capacity, so a full ring (w - r = c) differs from an
// empty one (w = r) without a separate count. prepare() allocates; push, pop and
// refill copy through at most two contiguous pieces and never allocate.

#include <cstddef>
#include <span>
#include <vector>

namespace dsp {

class RingbufferLocal {
 public:
  // Releases the old storage, allocates capacity values and pushes latency zeros.
  // latency must be below capacity, else the process stops.
  void prepare(std::size_t capacity, std::size_t latency);

  // Writes as many values as fit; true when all of them did. An unprepared ring refuses
  // every push (false, nothing written).
  bool push(std::span<const float> values) noexcept;
  // Moves the min(n, occupied) oldest values into out; true when n were available.
  bool pop(std::span<float> out) noexcept;
  // Discards everything, then pushes latency zeros again (a reset).
  void refill() noexcept;

  [[nodiscard]] bool prepared() const noexcept { return prepared_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return storage_.size(); }
  [[nodiscard]] std::size_t latency() const noexcept { return latency_; }
  [[nodiscard]] std::size_t occupied() const noexcept;
  [[nodiscard]] std::size_t free() const noexcept { return capacity() - occupied(); }
  [[nodiscard]] std::size_t read_index() const noexcept { return read_; }
  [[nodiscard]] std::size_t write_index() const noexcept { return write_; }

 private:
  void push_latency_zeros() noexcept;

  bool prepared_ = false;
  std::size_t read_ = 0;
  std::size_t write_ = 0;
  std::size_t latency_ = 0;
  std::vector<float> storage_;
};

}  // namespace dsp
