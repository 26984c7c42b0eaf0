#pragma once
// Lock-free hand-off of the newest snapshot from one writer thread to one
// reader thread.
//
// Three slots and one atomic index byte. Bits 0-1 of the byte name the back
// slot, the one neither side owns; bit 2 (kFresh) says the back slot holds a
// snapshot the reader has not taken yet. The writer owns one slot, the reader
// another, so each side reads and writes its own slot as ordinary memory and
// only the index byte is shared:
//   - the writer fills its slot and swaps it with the back slot (setting kFresh);
//   - the reader, when kFresh is set, swaps its slot with the back slot.
// The release half of each swap publishes the slot written before it, the
// acquire half makes it visible to the side that takes the slot. Neither side
// ever waits for the other, allocates or locks, so the writer may be an audio
// thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace common {

template <typename T>
class TripleBufferWriter;
template <typename T>
class TripleBufferReader;

// The shared part; created through make_triple_buffer, freed when both halves are gone.
template <typename T>
class TripleBuffer {
  static_assert(std::is_copy_assignable_v<T>, "slots are filled by copy assignment");

 public:
  static constexpr std::uint8_t kIndexMask = 3;
  static constexpr std::uint8_t kFresh = 4;

  explicit TripleBuffer(const T& initial) : slots_{{Slot{initial}, Slot{initial}, Slot{initial}}} {}
  TripleBuffer(const TripleBuffer&) = delete;
  TripleBuffer& operator=(const TripleBuffer&) = delete;

 private:
  friend class TripleBufferWriter<T>;
  friend class TripleBufferReader<T>;

  // Own cache line per slot: the two sides write different slots concurrently.
  struct alignas(64) Slot {
    T value;
  };

  std::array<Slot, 3> slots_;
  // Back slot 2, nothing fresh; the writer starts on slot 0, the reader on slot 1.
  alignas(64) std::atomic<std::uint8_t> index_{2};
};

template <typename T>
class TripleBufferWriter {
 public:
  using Buffer = TripleBuffer<T>;

  explicit TripleBufferWriter(std::shared_ptr<Buffer> shared) : shared_(std::move(shared)) {}

  // Publishes value as the newest snapshot.
  void publish(const T& value) noexcept {
    publish_in_place([&value](T& slot) { slot = value; });
  }

  // Lets `fill` write the next snapshot straight into the writer's own slot, then publishes
  // it: one copy fewer than publish() for large snapshots. The slot still holds an older
  // snapshot (the one published two or more publications ago, or the one the reader let
  // go), so `fill` must rewrite everything the reader relies on. `fill` must not throw.
  template <typename Fill>
  void publish_in_place(Fill&& fill) noexcept {
    Buffer& b = *shared_;
    fill(b.slots_[own_].value);
    std::uint8_t cur = b.index_.load(std::memory_order_acquire);
    while (!b.index_.compare_exchange_weak(cur, static_cast<std::uint8_t>(own_ | Buffer::kFresh),
                                           std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
    own_ = cur & Buffer::kIndexMask;
  }

  // Publishes `merged` while the previous snapshot still waits for the reader
  // (it has to absorb what this call adds), else `single`. The choice is made
  // again whenever the reader takes the snapshot during the attempt. Returns
  // the record that was published.
  const T& publish_single_or_merged(const T& single, const T& merged) noexcept {
    Buffer& b = *shared_;
    std::uint8_t cur = b.index_.load(std::memory_order_acquire);
    for (;;) {
      const T& chosen = (cur & Buffer::kFresh) != 0 ? merged : single;
      b.slots_[own_].value = chosen;
      if (b.index_.compare_exchange_strong(cur, static_cast<std::uint8_t>(own_ | Buffer::kFresh),
                                           std::memory_order_acq_rel, std::memory_order_acquire)) {
        own_ = cur & Buffer::kIndexMask;
        return chosen;
      }
      // cur now holds the byte the reader left; choose again.
    }
  }

 private:
  std::shared_ptr<Buffer> shared_;
  std::uint8_t own_ = 0;
};

template <typename T>
class TripleBufferReader {
 public:
  using Buffer = TripleBuffer<T>;

  explicit TripleBufferReader(std::shared_ptr<Buffer> shared) : shared_(std::move(shared)) {}

  // The snapshot published since the last read, each one at most once;
  // nullptr when nothing new was published.
  const T* read_new() noexcept {
    if (taken_) {
      taken_ = false;
      return &own_slot();
    }
    if (!swap_if_fresh()) return nullptr;
    return &own_slot();
  }

  // The newest snapshot, possibly the same as last time; nullptr only while
  // nothing was ever published.
  const T* read_latest() noexcept {
    if (swap_if_fresh() || taken_) {
      taken_ = true;
      return &own_slot();
    }
    return nullptr;
  }

 private:
  bool swap_if_fresh() noexcept {
    Buffer& b = *shared_;
    if ((b.index_.load(std::memory_order_acquire) & Buffer::kFresh) == 0) return false;
    // Only the writer changes the byte besides us, and it always leaves kFresh
    // set, so the swap below takes a fresh snapshot.
    const std::uint8_t old = b.index_.exchange(own_, std::memory_order_acq_rel);
    own_ = old & Buffer::kIndexMask;
    return true;
  }

  const T& own_slot() const noexcept { return shared_->slots_[own_].value; }

  std::shared_ptr<Buffer> shared_;
  std::uint8_t own_ = 1;
  bool taken_ = false;
};

// Creates a buffer whose three slots hold `initial`; returns its two halves.
template <typename T>
std::pair<TripleBufferWriter<T>, TripleBufferReader<T>> make_triple_buffer(const T& initial) {
  auto shared = std::make_shared<TripleBuffer<T>>(initial);
  return {TripleBufferWriter<T>(shared), TripleBufferReader<T>(shared)};
}

}  // namespace common
