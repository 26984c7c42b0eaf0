/*
 * Sizes one block, cuts it into three regions and switches the arenas between stopping and
 * throwing on exhaustion. The sizing constructor allocates, then delegates to the block-taking
 * one, which gives each arena its base address. A trial attaches one shared ArenaTrial to all
 * three arenas, and ending it detaches them together.
 */
#include "tarvo/arena/arenas.h"

#include <utility>

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/arena/borrow_flag.h"

namespace tarvo {
namespace {

std::size_t block_bytes(std::size_t state_bytes, std::size_t stack_bytes, std::size_t heap_bytes) {
  // align64 adds 63 before masking and would wrap near the maximum, so that sum is tested first.
  // The heap size stays unrounded because no region follows it: 100, 10 and 5 bytes give 128 + 64
  // + 5 = 197.
  const auto state = common::checked_add<std::size_t>(state_bytes, 63);
  const auto stack = common::checked_add<std::size_t>(stack_bytes, 63);
  if (!state || !stack) common::stop("capacity overflow");
  const auto total =
      common::checked_add<std::size_t>(arena::align64(state_bytes), arena::align64(stack_bytes));
  const auto with_heap = total ? common::checked_add<std::size_t>(*total, heap_bytes) : std::nullopt;
  if (!with_heap) common::stop("capacity overflow");
  return *with_heap == 0 ? 1 : *with_heap;
}

common::AlignedBlock allocate(std::size_t bytes) {
  common::AlignedBlock block = common::AlignedBlock::zeroed(bytes);
  if (!block.allocated()) common::stop("memory allocation failed");
  return block;
}

}  // namespace

Arenas::Arenas(std::size_t state_bytes, std::size_t stack_bytes, std::size_t heap_bytes)
    : Arenas(allocate(block_bytes(state_bytes, stack_bytes, heap_bytes)), state_bytes, stack_bytes,
             heap_bytes) {}

Arenas::Arenas(common::AlignedBlock block, std::size_t state_bytes, std::size_t stack_bytes,
               std::size_t heap_bytes)
    : block_(std::move(block)),
      stack_(block_.data() + arena::align64(state_bytes), stack_bytes),
      heap_(block_.data() + arena::align64(state_bytes) + arena::align64(stack_bytes), heap_bytes),
      state_(block_.data(), state_bytes) {
  // The arena constructors only record addresses and sizes, so this check still comes before any
  // region memory is read or written.
  if (block_.size() < block_bytes(state_bytes, stack_bytes, heap_bytes)) {
    common::stop("arena block smaller than its regions");
  }
}

void Arenas::begin_trial() {
  if (!trial_) trial_ = std::make_unique<ArenaTrial>();
  trying_ = true;
  state_.set_trial(trial_.get());
  stack_.set_trial(trial_.get());
  heap_.set_trial(trial_.get());
}

bool Arenas::end_trial() noexcept {
  // The trial object is kept, so trial() can still report on it while active_trial() is already
  // null.
  trying_ = false;
  state_.set_trial(nullptr);
  stack_.set_trial(nullptr);
  heap_.set_trial(nullptr);
  return !trial_ || !trial_->failed();
}

}  // namespace tarvo
