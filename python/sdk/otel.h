#pragma once
// Per-handle telemetry settings as the SDK layer carries them, and their C record.

#include <cstdint>
#include <optional>
#include <string>

#include "sdk/error.h"
#include "zel.h"

namespace sdk {

struct OtelSettings {
  bool enable = false;
  std::optional<std::string> session_id;  // UTF-8
  std::uint32_t export_interval_ms = 0;
};

// The C record for `settings`; its session id points into `settings`, which must outlive the
// create call. Null when there are no settings (the environment decides). A session id that
// contains NUL cannot be passed to C: Internal.
class OtelRecord {
 public:
  [[nodiscard]] static Result<OtelRecord> of(const std::optional<OtelSettings>& settings);
  [[nodiscard]] const ZelOtelConfig* get() const noexcept { return present_ ? &record_ : nullptr; }

 private:
  OtelRecord() = default;
  ZelOtelConfig record_{};
  bool present_ = false;
};

}  // namespace sdk
