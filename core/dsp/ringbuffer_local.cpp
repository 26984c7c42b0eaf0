#include "dsp/ringbuffer_local.h"

#include <algorithm>
#include <cstring>

#include "common/stop.h"

namespace dsp {

void RingbufferLocal::prepare(std::size_t capacity, std::size_t latency) {
  if (!(latency < capacity)) common::stop("assertion failed: latency < capacity");
  storage_ = std::vector<float>(capacity, 0.0f);
  read_ = write_ = 0;
  latency_ = latency;
  prepared_ = true;
  push_latency_zeros();
}

std::size_t RingbufferLocal::occupied() const noexcept {
  const std::size_t c = capacity();
  return c == 0 ? 0 : (write_ + 2 * c - read_) % (2 * c);
}

bool RingbufferLocal::push(std::span<const float> values) noexcept {
  if (!prepared_) return values.empty();
  const std::size_t c = capacity();
  const std::size_t n = std::min(values.size(), free());
  const std::size_t start = write_ % c;
  const std::size_t first = std::min(n, c - start);
  std::memcpy(storage_.data() + start, values.data(), first * sizeof(float));
  std::memcpy(storage_.data(), values.data() + first, (n - first) * sizeof(float));
  write_ = (write_ + n) % (2 * c);
  return n == values.size();
}

bool RingbufferLocal::pop(std::span<float> out) noexcept {
  if (!prepared_) return out.empty();
  const std::size_t c = capacity();
  const std::size_t n = std::min(out.size(), occupied());
  const std::size_t start = read_ % c;
  const std::size_t first = std::min(n, c - start);
  std::memcpy(out.data(), storage_.data() + start, first * sizeof(float));
  std::memcpy(out.data() + first, storage_.data(), (n - first) * sizeof(float));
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
