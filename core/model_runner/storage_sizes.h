#pragma once
// Sizes of a runner's working memory, derived from numbers stored in the model file. Each is
// computed with checked arithmetic: a size that overflows, or that no allocation could ever
// address, refuses the model at creation instead of under-allocating.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace model_runner {

// Largest allocation we size: the greatest multiple of 64 bytes below PTRDIFF_MAX.
inline constexpr std::size_t kMaxAllocationBytes = (static_cast<std::size_t>(PTRDIFF_MAX) / 64) * 64;

// Most f32 elements a spectrum history may hold (2^61 - 16).
inline constexpr std::size_t kMaxHistoryElements = kMaxAllocationBytes / sizeof(float);

// The most working memory, arena block and history together, that a model may ask for: 1 GiB,
// far above any sensible network's, whose arenas take a few megabytes. A model asking for more is
// refused before anything is allocated, like one asking for more than can be had.
inline constexpr std::size_t kMaxWorkingMemoryBytes = std::size_t{1} << 30;

// align64(state) + align64(stack) + heap bytes, at least 1; nullopt when it cannot be sized.
[[nodiscard]] std::optional<std::size_t> arena_block_bytes(std::size_t state_bytes, std::size_t stack_bytes,
                                                           std::size_t heap_bytes) noexcept;

// max(elements, 1) f32 in bytes; nullopt above kMaxHistoryElements.
[[nodiscard]] std::optional<std::size_t> history_bytes(std::size_t elements) noexcept;

// frames x bins x 2: the history of the runners that keep complex frames.
[[nodiscard]] std::optional<std::size_t> complex_history_length(std::size_t frames,
                                                                std::size_t bins) noexcept;

// fft_size / 2 + 1.
[[nodiscard]] constexpr std::size_t bin_count(std::size_t fft_size) noexcept { return fft_size / 2 + 1; }

}  // namespace model_runner
