#pragma once
// Last-in first-out working memory for temporaries.
//
// Up to 64 slots, each starting on a 64-byte boundary. A slot may be released in any order, but
// its memory comes back only when every slot above it has been released too: a release reclaims
// all slots above the highest one still live.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarvo {

class ArenaTrial;

class StackArena;

namespace stack_arena {
// Releases slot `index` (called when a `TensorStorage::StackSlot` tensor is dropped).
void drop_impl(StackArena& arena, std::uint8_t index);
}  // namespace stack_arena

class StackArena {
 public:
  static constexpr std::size_t kMaxSlots = 64;

  struct Slot {
    std::uint8_t index;
    float* data;  // 64-byte aligned
  };

  // `base` must be 64-byte aligned and hold `capacity` bytes for the arena's lifetime.
  StackArena(std::byte* base, std::size_t capacity) noexcept : base_(base), capacity_(capacity) {}
  StackArena(const StackArena&) = delete;
  StackArena& operator=(const StackArena&) = delete;

  // Takes a slot for n f32. Stops the process on a 65th slot, on overflow of the region and on
  // nested use; during a trial (ArenaTrial) the first two throw ArenaExhausted instead, leaving
  // the arena as it was.
  Slot push(std::size_t n);

  // The trial that exhaustion is reported to, or null (then it stops the process).
  void set_trial(ArenaTrial* trial) noexcept { trial_ = trial; }

  [[nodiscard]] std::byte* base() const { return base_; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] std::size_t used() const { return used_; }
  [[nodiscard]] std::size_t peak() const { return peak_; }
  [[nodiscard]] std::size_t slot_count() const { return slot_count_; }
  [[nodiscard]] std::uint64_t live_mask() const { return live_mask_; }
  // Bytes taken by slot i (alignment padding before its data included); 0 above the slot count.
  [[nodiscard]] std::size_t slot_size(std::size_t i) const { return i < kMaxSlots ? slot_sizes_[i] : 0; }

 private:
  friend void stack_arena::drop_impl(StackArena& arena, std::uint8_t index);

  std::byte* base_;
  std::size_t capacity_;
  std::intptr_t borrow_ = 0;
  std::array<std::size_t, kMaxSlots> slot_sizes_{};
  std::size_t slot_count_ = 0;
  std::size_t used_ = 0;
  std::uint64_t live_mask_ = 0;
  std::size_t peak_ = 0;
  ArenaTrial* trial_ = nullptr;
};

}  // namespace tarvo
