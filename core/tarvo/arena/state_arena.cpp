/*
 * Advances a single offset through the region, aligning each start and clearing the values handed
 * out.
 */
#include "tarvo/arena/state_arena.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/arena/arena_trial.h"
#include "tarvo/arena/borrow_flag.h"

namespace tarvo {

float* StateArena::alloc_zeroed(std::size_t n) {
  arena::BorrowGuard guard(borrow_);
  const auto bytes = common::checked_mul<std::size_t>(n, sizeof(float));
  const std::size_t start = arena::align64(used_);
  // The end includes alignment padding: with 20 bytes used, 2 floats start at 64 and end at 72.
  // Even n = 0 moves used_ up to the boundary.
  const auto end = bytes ? common::checked_add<std::size_t>(start, *bytes) : std::nullopt;
  if (!end || *end > capacity_) {
    char message[160];
    std::snprintf(message, sizeof message, "State arena exhausted: requested %zu bytes, %zu bytes remaining",
                  bytes ? *bytes : std::numeric_limits<std::size_t>::max(), capacity_ - used_);
    exhausted(trial_, message);
  }
  used_ = *end;
  float* data = reinterpret_cast<float*>(base_ + start);
  // Cleared here, so the zeroed result does not depend on what the region held before.
  if (*bytes != 0) std::memset(data, 0, *bytes);
  return data;
}

}  // namespace tarvo
