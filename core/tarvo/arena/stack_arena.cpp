/*
 * Bump allocation with a bit mask of live slots. A push places data at the next aligned offset and
 * records how many bytes it consumed; a drop clears the slot's bit and rewinds over the dead slots
 * at the top. The recorded sizes are what make that rewind exact.
 */
#include "tarvo/arena/stack_arena.h"

#include <bit>
#include <cinttypes>
#include <cstdio>

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/arena/arena_trial.h"
#include "tarvo/arena/borrow_flag.h"

namespace tarvo {

StackArena::Slot StackArena::push(std::size_t n) {
  arena::BorrowGuard guard(borrow_);
  const std::size_t i = slot_count_;
  // Checked before the bit is set: a shift by 64 would be undefined.
  if (i >= kMaxSlots) exhausted(trial_, "Stack arena has no free slot: all 64 slots are in use");

  const auto bytes = common::checked_mul<std::size_t>(n, sizeof(float));
  const std::size_t start = arena::align64(used_);
  const std::size_t remaining = capacity_ - used_;
  // Padding is charged to the new slot. With 16 bytes used, 4 floats start at 64 and cost 48 + 16
  // = 64 bytes, so used_ becomes 80.
  const auto size = bytes ? common::checked_add<std::size_t>(start - used_, *bytes) : std::nullopt;
  if (!size || *size > remaining) {
    char message[160];
    std::snprintf(message, sizeof message, "Stack arena exhausted: requested %zu bytes, %zu bytes remaining",
                  bytes ? *bytes : SIZE_MAX, remaining);
    exhausted(trial_, message);
  }
  live_mask_ |= std::uint64_t{1} << i;
  slot_sizes_[i] = *size;
  slot_count_ = i + 1;
  used_ += *size;
  if (used_ > peak_) peak_ = used_;
  return Slot{static_cast<std::uint8_t>(i), reinterpret_cast<float*>(base_ + start)};
}

namespace stack_arena {

void drop_impl(StackArena& arena, std::uint8_t index) {
  arena::BorrowGuard guard(arena.borrow_);
  if (index >= StackArena::kMaxSlots) common::stop("Stack arena slot index out of range");
  arena.live_mask_ &= ~(std::uint64_t{1} << index);
  // Everything above the highest live slot is dead: reclaim it in one go.
  const std::size_t top =
      arena.live_mask_ == 0
          ? 0
          : StackArena::kMaxSlots - static_cast<std::size_t>(std::countl_zero(arena.live_mask_));
  for (std::size_t s = top; s < arena.slot_count_; ++s) {
    arena.used_ -= arena.slot_sizes_[s];
    arena.slot_sizes_[s] = 0;
  }
  arena.slot_count_ = top;
}

}  // namespace stack_arena
}  // namespace tarvo
