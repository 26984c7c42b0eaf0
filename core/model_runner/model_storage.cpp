#include "model_runner/model_storage.h"

#include <utility>

#include "common/checked.h"
#include "model_runner/storage_sizes.h"
#include "tarvo/arena/arenas.h"

namespace model_runner {

common::Result<ModelStorage, RuntimeModelError> ModelStorage::for_arch(const ArenaSizes& sizes,
                                                                       std::size_t history_length,
                                                                       zelmodel::NetworkKind arch,
                                                                       NetworkBox network) {
  constexpr RuntimeModelError kRefused = RuntimeModelError::InconsistentRecord;
  // Every size is checked before anything is allocated, so a refused model leaves nothing.
  const auto block_size = arena_block_bytes(sizes.state_bytes, sizes.stack_bytes, sizes.heap_bytes);
  if (!block_size) return kRefused;
  const auto history_size = history_bytes(history_length);
  if (!history_size) return kRefused;
  const auto total = common::checked_add(*block_size, *history_size);
  if (!total || *total > kMaxWorkingMemoryBytes) return kRefused;

  common::AlignedBlock block = common::AlignedBlock::zeroed(*block_size);
  if (!block.allocated()) return kRefused;
  common::AlignedBlock history = common::AlignedBlock::zeroed(*history_size);
  if (!history.allocated()) return kRefused;
  auto arenas = std::make_unique<tarvo::Arenas>(std::move(block), sizes.state_bytes, sizes.stack_bytes,
                                                sizes.heap_bytes);
  const std::size_t elements = *history_size / sizeof(float);
  return ModelStorage(arch, std::move(network), std::move(history), elements, std::move(arenas));
}

ModelStorage::ModelStorage(zelmodel::NetworkKind arch, NetworkBox network, common::AlignedBlock history,
                           std::size_t history_length, std::unique_ptr<tarvo::Arenas> arenas) noexcept
    : history_(std::move(history)),
      history_span_(reinterpret_cast<float*>(history_.data()), history_length),
      arenas_(std::move(arenas)),
      arch_(arch),
      network_(std::move(network)) {}

ModelStorage::ModelStorage(ModelStorage&&) noexcept = default;
ModelStorage::~ModelStorage() = default;

}  // namespace model_runner
