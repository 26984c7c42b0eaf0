/*
 * Copies samples in and out of a circular buffer, in two pieces when the range wraps. Storage
 * positions are the indices modulo the capacity, while their difference modulo twice the capacity
 * gives the fill. prepare() must come first; refill() empties the ring by moving the read index.
 */
#include "dsp/ringbuffer_local.h"

#include <algorithm>

#include "common/stop.h"

namespace dsp {

void RingbufferLocal::prepare(std::size_t capacity, std::size_t latency) {
  if (!(latency < capacity)) common::stop("assertion failed: latency < capacity");
  storage_ = std::vector<float>(capacity, 0.0f);
  read_ = write_ = 0;
  latency_ = latency;
  // Set before the zeros go in, because push() refuses an unprepared ring.
  prepared_ = true;
  push_latency_zeros();
}

std::size_t RingbufferLocal::occupied() const noexcept {
  const std::size_t c = capacity();
  // Adding 2 * c keeps the unsigned subtraction from wrapping: c = 4, write 1, read 6 gives 3.
  return c == 0 ? 0 : (write_ + 2 * c - read_) % (2 * c);
}

bool RingbufferLocal::push(std::span<const float> values) noexcept {
  if (!prepared_) return false;
  const std::size_t c = capacity();
  const std::size_t n = std::min(values.size(), free());
  const std::size_t start = write_ % c;
  const std::size_t first = std::min(n, c - start);
  std::copy_n(values.data(), first, storage_.data() + start);
  std::copy_n(values.data() + first, n - first, storage_.data());
  write_ = (write_ + n) % (2 * c);
  return n == values.size();
}

bool RingbufferLocal::pop(std::span<float> out) noexcept {
  if (!prepared_) return out.empty();
  const std::size_t c = capacity();
  // A short pop leaves the rest of out untouched.
  const std::size_t n = std::min(out.size(), occupied());
  const std::size_t start = read_ % c;
  const std::size_t first = std::min(n, c - start);
  std::copy_n(storage_.data() + start, first, out.data());
  std::copy_n(storage_.data(), n - first, out.data() + first);
  read_ = (read_ + n) % (2 * c);
  return n == out.size();
}

void RingbufferLocal::refill() noexcept {
  read_ = write_;
  push_latency_zeros();
}

void RingbufferLocal::push_latency_zeros() noexcept {
  static constexpr float kZero[1] = {0.0f};
  for (std::size_t i = 0; i < latency_; ++i) {
    if (!push(kZero)) common::stop("Ringbuf should be large enough!");
  }
}

}  // namespace dsp
