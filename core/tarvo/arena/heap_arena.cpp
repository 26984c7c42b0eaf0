/*
 * Hands out and takes back blocks of one region through a linked list kept in a fixed slot array,
 * so its bookkeeping needs no allocation. Taking a block searches the list from the head, splits
 * off what is left over and marks the rest used; releasing it merges with free neighbours and
 * returns their slots. The slot number in an Allocation is what a later drop_impl needs. Both
 * operations hold the borrow flag while they change the list.
 */
#include "tarvo/arena/heap_arena.h"

#include <cstdio>
#include <limits>

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/arena/arena_trial.h"
#include "tarvo/arena/borrow_flag.h"

namespace tarvo {

HeapArena::HeapArena(std::byte* base, std::size_t capacity) noexcept : base_(base), capacity_(capacity) {
  // Slot 0 starts at offset 0 and stays the head for good: splits insert after a block, and merges
  // keep the slot with the lower offset.
  blocks_[0] = Block{capacity, 0, std::nullopt, std::nullopt, true};
  // 63 down to 1, with 1 on top: splits take slots 1, 2, 3, ... in that order.
  for (std::size_t i = 0; i < kMaxBlocks - 1; ++i)
    free_slots_[i] = static_cast<std::uint8_t>(kMaxBlocks - 1 - i);
  free_slot_count_ = kMaxBlocks - 1;
}

HeapArena::Allocation HeapArena::create_allocation(std::size_t n) {
  arena::BorrowGuard guard(borrow_);
  const auto requested = common::checked_mul<std::size_t>(n, sizeof(float));
  const std::size_t free_bytes = capacity_ - used_;

  std::optional<std::uint8_t> best;
  std::size_t best_size = std::numeric_limits<std::size_t>::max();
  std::size_t best_need = 0;
  if (requested) {
    for (std::optional<std::uint8_t> at = head_; at; at = blocks_[*at].next) {
      const Block& b = blocks_[*at];
      if (!b.free) continue;
      // The padding depends on where the block starts. At offset 40, 8 floats need 24 bytes of
      // padding plus 32 of data, 56 in all.
      const auto need = common::checked_add<std::size_t>(arena::align64(b.offset) - b.offset, *requested);
      if (need && b.size >= *need && (!best || b.size < best_size)) {
        best = at;
        best_size = b.size;
        best_need = *need;
      }
    }
  }
  if (!best) {
    char message[160];
    // A count whose byte size overflows skips the search and is reported as the largest size_t.
    std::snprintf(message, sizeof message,
                  "Failed to allocate %zu bytes: memory is too fragmented (%zu bytes free)",
                  requested ? *requested : std::numeric_limits<std::size_t>::max(), free_bytes);
    exhausted(trial_, message);
  }

  const std::uint8_t chosen = *best;
  Block& b = blocks_[chosen];
  if (b.size > best_need) {
    // Tested before the list is touched, so a throw here leaves it intact.
    if (free_slot_count_ == 0)
      exhausted(trial_, "Heap arena has no free block slot: all 64 block slots are in use");
    const std::uint8_t split = free_slots_[--free_slot_count_];
    // The remainder goes between the chosen block and its old successor, keeping offset order. A
    // 200-byte block at offset 40 with a need of 56 leaves 144 bytes at offset 96.
    blocks_[split] = Block{b.size - best_need, b.offset + best_need, b.next, chosen, true};
    if (b.next) blocks_[*b.next].prev = split;
    b.size = best_need;
    b.next = split;
  }
  b.free = false;
  used_ += b.size;
  if (b.offset + b.size > peak_) peak_ = b.offset + b.size;
  return Allocation{reinterpret_cast<float*>(base_ + arena::align64(b.offset)), n, chosen};
}

namespace heap_arena {

void drop_impl(HeapArena& arena, std::uint8_t index) {
  arena::BorrowGuard guard(arena.borrow_);
  if (index >= HeapArena::kMaxBlocks) common::stop("Heap arena block slot index out of range");
  auto& blocks = arena.blocks_;
  HeapArena::Block& b = blocks[index];
  b.free = true;
  arena.used_ -= b.size;

  // Absorbs `victim`, the block right after `into`, and returns its slot to the free-slot stack.
  auto absorb_next = [&arena, &blocks](std::uint8_t into, std::uint8_t victim) {
    HeapArena::Block& keep = blocks[into];
    keep.size += blocks[victim].size;
    keep.next = blocks[victim].next;
    if (keep.next) blocks[*keep.next].prev = into;
    blocks[victim] = HeapArena::Block{};
    arena.free_slots_[arena.free_slot_count_++] = victim;
  };
  // The next block must be absorbed first: merging into the previous one resets slot `index`, and
  // its links with it. A release between two free blocks ends as one block and gives back two
  // slots.
  if (b.next && blocks[*b.next].free) absorb_next(index, *b.next);
  if (b.prev && blocks[*b.prev].free) absorb_next(*b.prev, index);
}

}  // namespace heap_arena
}  // namespace tarvo
