/*
 * Keeps one wrapper id for the whole process and turns it into the name and version text that
 * metrics report. The setter fills the cell at most once, and the readers fall back to C until
 * then.
 */
#include "telemetry/sdk_wrapper.h"

#include <atomic>

namespace telemetry {

namespace {

// Lies above kMaxSdkWrapperId, so no accepted id can look like an empty cell.
constexpr std::uint32_t kEmpty = 0xFFFF'FFFFu;

// A set-once cell: the compare-and-swap from kEmpty lets exactly one id win,
// and readers only load.
std::atomic<std::uint32_t> g_wrapper_id{kEmpty};

}  // namespace

const char* display_name(SdkWrapper wrapper) {
  switch (wrapper) {
    case SdkWrapper::C:
      return "c";
    case SdkWrapper::Cpp:
      return "cpp";
    case SdkWrapper::Rs:
      return "rs";
    case SdkWrapper::Py:
      return "py";
    case SdkWrapper::Node:
      return "node";
    case SdkWrapper::Wasm:
      return "wasm";
    case SdkWrapper::Pipecat:
      return "pipecat";
    case SdkWrapper::Livekit:
      return "livekit";
    case SdkWrapper::FrameworkPlugin:
      return "framework-plugin";
    case SdkWrapper::FrameworkPlugin2:
      return "framework-plugin-2";
  }
  // Reached only by a value outside the enumerators, such as a cast 42, so callers always get a
  // valid string.
  return "c";
}

void set_sdk_wrapper_id(std::uint32_t id) {
  if (id > kMaxSdkWrapperId) return;
  std::uint32_t expected = kEmpty;
  // Relaxed order is enough because the id is the whole message: no other data is published
  // through it.
  g_wrapper_id.compare_exchange_strong(expected, id, std::memory_order_relaxed);
}

std::optional<SdkWrapper> sdk_wrapper_id() {
  const std::uint32_t id = g_wrapper_id.load(std::memory_order_relaxed);
  if (id == kEmpty) return std::nullopt;
  return static_cast<SdkWrapper>(id);
}

SdkWrapper current_sdk_wrapper() { return sdk_wrapper_id().value_or(SdkWrapper::C); }

std::string sdk_version_text(const std::string& sdk_version, SdkWrapper wrapper) {
  return sdk_version + "-" + display_name(wrapper);
}

}  // namespace telemetry
