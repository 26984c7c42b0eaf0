/*
 * Builds the optional C telemetry record: absent settings leave present_ false, so get() yields
 * null, and the session id is borrowed from the caller's string, not copied.
 */
#include "sdk/otel.h"

namespace sdk {

Result<OtelRecord> OtelRecord::of(const std::optional<OtelSettings>& settings) {
  OtelRecord record;
  if (!settings) return record;
  const char* session_id = nullptr;
  if (settings->session_id) {
    if (settings->session_id->find('\0') != std::string::npos) return ZelError::from(ZelErrorCode_Internal);
    session_id = settings->session_id->c_str();
  }
  record.record_ = ZelOtelConfig{settings->enable, session_id, settings->export_interval_ms};
  record.present_ = true;
  return record;
}

}  // namespace sdk
