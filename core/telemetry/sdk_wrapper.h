#pragma once
// The process-wide id of the language wrapper that drives the library,
// reported in the `sdk.version` metric attribute.

#include <cstdint>
#include <optional>
#include <string>

namespace telemetry {

enum class SdkWrapper : std::uint32_t {
  C = 0,
  Cpp = 1,
  Rs = 2,
  Py = 3,
  Node = 4,
  Wasm = 5,
  Pipecat = 6,
  Livekit = 7,
  FrameworkPlugin = 8,
  FrameworkPlugin2 = 9,
};

inline constexpr std::uint32_t kMaxSdkWrapperId = 9;

// The wrapper's short display name ("c", "cpp", "rs", "py", ...).
const char* display_name(SdkWrapper wrapper);

// Fills the process-wide cell with `id` when id <= 9 and the cell is still
// empty; otherwise does nothing. Safe from any thread: exactly one id wins.
void set_sdk_wrapper_id(std::uint32_t id);

// The cell's value, nullopt while it is empty. Never locks.
std::optional<SdkWrapper> sdk_wrapper_id();

// The wrapper a session created now reports: the cell's value, or C while empty.
SdkWrapper current_sdk_wrapper();

// The `sdk.version` attribute: the library version, a hyphen, the wrapper's name.
std::string sdk_version_text(const std::string& sdk_version, SdkWrapper wrapper);

}  // namespace telemetry
