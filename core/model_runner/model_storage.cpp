/*
 * Validates the requested sizes, allocates the arena block and the history, and hands both to one
 * owner. The history block is held directly and viewed through a float span, while the arena block
 * moves into the Arenas object.
 */
#include "model_runner/model_storage.h"

#include <utility>

#include "common/checked.h"
#include "model_runner/storage_sizes.h"
#include "tarvo/arena/arenas.h"

namespace model_runner {

common::Result<WorkingMemory, RuntimeModelError> WorkingMemory::allocate(const ArenaSizes& sizes,
                                                                         std::size_t history_length) {
  const auto refused = [](const char* why) {
    return RuntimeModelError(RuntimeModelError::InconsistentRecord, why);
  };
  // Every size is checked before anything is allocated, so a refused model leaves nothing.
  const auto block_size = arena_block_bytes(sizes.state_bytes, sizes.stack_bytes, sizes.heap_bytes);
  if (!block_size) return refused("arena sizes overflow or exceed any allocation");
  const auto history_size = history_bytes(history_length);
  if (!history_size) return refused("history length overflows or exceeds any allocation");
  // Two sizes that pass on their own can still overflow or break the limit when added.
  const auto total = common::checked_add(*block_size, *history_size);
  if (!total || *total > kMaxWorkingMemoryBytes)
    return refused("working memory exceeds what a model may ask for");

  common::AlignedBlock block = common::AlignedBlock::zeroed(*block_size);
  if (!block.allocated()) return refused("arena block cannot be allocated");
  common::AlignedBlock history = common::AlignedBlock::zeroed(*history_size);
  if (!history.allocated()) return refused("history cannot be allocated");
  auto arenas = std::make_unique<tarvo::Arenas>(std::move(block), sizes.state_bytes, sizes.stack_bytes,
                                                sizes.heap_bytes);
  // The count comes from the bytes allocated, not from history_length, so a requested length of 0
  // still gives a span of one float.
  const std::size_t elements = *history_size / sizeof(float);
  return WorkingMemory(std::move(history), elements, std::move(arenas));
}

// history_span_ must be declared after history_, because it takes its address from the member once
// the parameter has been moved from.
WorkingMemory::WorkingMemory(common::AlignedBlock history, std::size_t history_length,
                             std::unique_ptr<tarvo::Arenas> arenas) noexcept
    : history_(std::move(history)),
      history_span_(reinterpret_cast<float*>(history_.data()), history_length),
      arenas_(std::move(arenas)) {}

// Defaulted here, where Arenas is a complete type, as the unique_ptr needs that to delete it. The
// span is copied as it stands, so a moved-from object must not be used for its history.
WorkingMemory::WorkingMemory(WorkingMemory&&) noexcept = default;
WorkingMemory::~WorkingMemory() = default;

}  // namespace model_runner
