#pragma once
// The process-wide id of the language wrapper that drives the library, reported with the
// metrics of every telemetry session started after it is set.

#include <cstdint>
#include <optional>

namespace zel {

// Largest id a wrapper may set; larger ids are ignored.
inline constexpr std::uint32_t kMaxSdkWrapperId = 9;

// Fills the once-only cell with `id` when `id` is at most kMaxSdkWrapperId and the cell is
// still empty; otherwise does nothing. Lock-free; safe from any thread.
void set_sdk_wrapper_id(std::uint32_t id) noexcept;

// The id set so far, or nullopt while the cell is empty (sessions then report 0, "c").
[[nodiscard]] std::optional<std::uint32_t> sdk_wrapper_id() noexcept;

}  // namespace zel
