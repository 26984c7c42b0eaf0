#pragma once
// A local ring of the most recent values whose whole content is published to another
// thread as a snapshot through a triple buffer (the collector's hand-off to the analyzer).
//
// The writer side (Ring) keeps the ring on its own thread and overwrites the oldest
// values when full; publish() hands a consistent, oldest-first copy of everything it
// holds to the reader side, which reads the newest snapshot with read_latest(). The
// writer never waits for the reader. Creation allocates; push, publish and clear do not.

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "common/stop.h"
#include "common/triple_buffer.h"

namespace dsp {

// `count` valid values at the start of `data`; the rest are zeros.
template <typename T>
struct Snapshot {
  std::vector<T> data;
  std::size_t count = 0;
};

// The reader side: read_latest() returns the newest snapshot (nullptr never happens
// after creation, which publishes an empty one).
template <typename T>
using RingReader = common::TripleBufferReader<Snapshot<T>>;

template <typename T>
class Ring {
 public:
  // The writer side and its reader side. capacity must be above 0, else the process stops.
  static std::pair<Ring, RingReader<T>> create(std::size_t capacity) {
    if (!(capacity > 0)) common::stop("assertion failed: capacity > 0");
    auto [writer, reader] = common::make_triple_buffer(Snapshot<T>{std::vector<T>(capacity, T{}), 0});
    Ring ring(std::move(writer), capacity);
    // Published at once, so the reader's first read returns an empty snapshot.
    ring.clear();
    return {std::move(ring), std::move(reader)};
  }

  // Appends values; when they do not fit, the oldest values are dropped, and of more
  // than capacity values only the newest capacity are kept.
  void push(std::span<const T> values) noexcept {
    const std::size_t c = capacity();
    std::size_t n = values.size();
    const std::size_t room = c - occupied();
    if (n > room) read_ = (read_ + std::min(occupied(), n - room)) % (2 * c);
    if (n > c) {
      values = values.subspan(n - c);
      n = c;
    }
    const std::size_t start = write_ % c;
    const std::size_t first = std::min(n, c - start);
    std::copy_n(values.data(), first, storage_.data() + start);
    std::copy_n(values.data() + first, n - first, storage_.data());
    write_ = (write_ + n) % (2 * c);
  }

  // Publishes the held values, oldest first, as the newest snapshot. Written straight into
  // the writer's slot of the triple buffer: the snapshot is the largest copy on the audio
  // thread, so it is made once.
  void publish() noexcept {
    const std::size_t c = capacity();
    const std::size_t n = occupied();
    const std::size_t start = read_ % c;
    const std::size_t first = std::min(n, c - start);
    const T* storage = storage_.data();
    writer_.publish_in_place([&](Snapshot<T>& slot) {
      T* out = slot.data.data();
      std::copy_n(storage + start, first, out);
      std::copy_n(storage, n - first, out + first);
      // Every slot keeps zeros after its count, so only the tail that held values needs zeroing.
      if (slot.count > n) std::fill(out + n, out + slot.count, T{});
      slot.count = n;
    });
  }

  // Discards the held values and publishes an empty snapshot.
  void clear() noexcept {
    read_ = write_;
    writer_.publish_in_place([](Snapshot<T>& slot) {
      std::fill(slot.data.begin(), slot.data.begin() + static_cast<std::ptrdiff_t>(slot.count), T{});
      slot.count = 0;
    });
  }

  [[nodiscard]] std::size_t capacity() const noexcept { return storage_.size(); }
  [[nodiscard]] std::size_t occupied() const noexcept {
    const std::size_t c = capacity();
    return (write_ + 2 * c - read_) % (2 * c);
  }

 private:
  Ring(common::TripleBufferWriter<Snapshot<T>> writer, std::size_t capacity)
      : writer_(std::move(writer)), storage_(capacity, T{}) {}

  // The slots of the triple buffer have the ring's capacity, so publishing never allocates.
  common::TripleBufferWriter<Snapshot<T>> writer_;
  std::vector<T> storage_;
  std::size_t read_ = 0;
  std::size_t write_ = 0;
};

}  // namespace dsp
