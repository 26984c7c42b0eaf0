/*
 * Sizes working memory by arithmetic alone, giving up with nullopt at the first sum or product
 * that overflows or exceeds its limit.
 */
#include "model_runner/storage_sizes.h"

#include "common/checked.h"

namespace model_runner {
namespace {

// Rounds up to a multiple of 64: 65 becomes 128, while 0 and 64 stay unchanged.
std::optional<std::size_t> align64(std::size_t bytes) noexcept {
  const auto padded = common::checked_add<std::size_t>(bytes, 63);
  if (!padded) return std::nullopt;
  return *padded / 64 * 64;
}

}  // namespace

std::optional<std::size_t> arena_block_bytes(std::size_t state_bytes, std::size_t stack_bytes,
                                             std::size_t heap_bytes) noexcept {
  const auto state = align64(state_bytes);
  const auto stack = align64(stack_bytes);
  if (!state || !stack) return std::nullopt;
  const auto regions = common::checked_add(*state, *stack);
  if (!regions) return std::nullopt;
  // The heap size goes in unrounded: 1, 64 and 10 give 64 + 64 + 10 = 138.
  const auto total = common::checked_add(*regions, heap_bytes);
  if (!total || *total > kMaxAllocationBytes) return std::nullopt;
  return *total == 0 ? 1 : *total;
}

std::optional<std::size_t> history_bytes(std::size_t elements) noexcept {
  // Checked first, so the multiplication below cannot overflow.
  if (elements > kMaxHistoryElements) return std::nullopt;
  return (elements == 0 ? 1 : elements) * sizeof(float);
}

std::optional<std::size_t> complex_history_length(std::size_t frames, std::size_t bins) noexcept {
  // Counts floats, not bytes: 2 frames of 257 bins give 1028.
  return common::checked_product<std::size_t>(frames, bins, 2);
}

}  // namespace model_runner
