#pragma once
// Best-fit working memory for layer outputs, released in any order.
//
// The region is covered, without gaps, by a doubly linked list of at most 64 blocks ordered by
// offset; a release merges the freed block with free neighbours, so two neighbouring blocks are
// never both free. Every allocation starts on a 64-byte boundary (the padding before it belongs
// to its block).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/stop.h"

namespace tarvo {

class ArenaTrial;
class HeapArena;

namespace heap_arena {
// Frees block slot `index` (called when a `TensorStorage::HeapBlock` tensor is dropped).
void drop_impl(HeapArena& arena, std::uint8_t index);
}  // namespace heap_arena

class HeapArena {
 public:
  static constexpr std::size_t kMaxBlocks = 64;

  struct Block {
    std::size_t size = 0;    // bytes, alignment padding included
    std::size_t offset = 0;  // bytes from the region start
    std::optional<std::uint8_t> next;
    std::optional<std::uint8_t> prev;
    bool free = false;
  };

  struct Allocation {
    float* data;  // 64-byte aligned
    std::size_t len;
    std::uint8_t slot;
  };

  // `base` must be 64-byte aligned and hold `capacity` bytes for the arena's lifetime.
  HeapArena(std::byte* base, std::size_t capacity) noexcept;
  HeapArena(const HeapArena&) = delete;
  HeapArena& operator=(const HeapArena&) = delete;

  // Takes the smallest free block that fits n f32 (the lowest offset among equals). Stops the
  // process with "Failed to allocate {} bytes: memory is too fragmented ({} bytes free)" when none
  // fits, and when a split would need a 65th block slot; during a trial (ArenaTrial) both throw
  // ArenaExhausted instead, leaving the arena as it was.
  Allocation create_allocation(std::size_t n);

  // The trial that exhaustion is reported to, or null (then it stops the process).
  void set_trial(ArenaTrial* trial) noexcept { trial_ = trial; }

  [[nodiscard]] std::byte* base() const { return base_; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] std::size_t used() const { return used_; }
  // Highest end offset an allocated block has reached.
  [[nodiscard]] std::size_t peak() const { return peak_; }
  [[nodiscard]] std::uint8_t head() const { return head_; }
  [[nodiscard]] const Block& block(std::uint8_t slot) const {
    if (slot >= kMaxBlocks) common::stop("Heap arena block slot index out of range");
    return blocks_[slot];
  }
  // Block slots not in use, bottom first (the next split takes the last one).
  [[nodiscard]] std::span<const std::uint8_t> free_slots() const {
    return std::span<const std::uint8_t>(free_slots_).first(free_slot_count_);
  }

 private:
  friend void heap_arena::drop_impl(HeapArena& arena, std::uint8_t index);

  std::byte* base_;
  std::size_t capacity_;
  std::intptr_t borrow_ = 0;
  std::array<Block, kMaxBlocks> blocks_{};
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  std::array<std::uint8_t, kMaxBlocks> free_slots_{};
  std::uint8_t free_slot_count_ = 0;
  std::uint8_t head_ = 0;
  ArenaTrial* trial_ = nullptr;
};

}  // namespace tarvo
