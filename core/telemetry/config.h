#pragma once
// Settings of a session's user metrics: defaults from the environment,
// optionally overridden per handle by the caller's C record.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace telemetry {

// Field-for-field mirror of the C record `ZelOtelConfig` (same order, natural
// alignment). The caller owns it and the string; both are read only during
// the create call.
struct OtelConfigRecord {
  bool enable;
  const char* session_id;            // NUL-terminated, may be null
  std::uint32_t export_interval_ms;  // 0 keeps the default
};

inline constexpr std::chrono::nanoseconds kDefaultExportInterval = std::chrono::seconds(60);

struct OpenTelemetryConfig {
  // The `session.id` metric attribute; absent lets the session choose one.
  std::optional<std::string> session_id;
  std::chrono::nanoseconds export_interval = kDefaultExportInterval;
  // A power ratio (not decibels) gating the signal and noise power sums.
  float snr_speech_threshold = 0.0001f;
  bool enable = false;

  // Reads ZEL_SDK_OTEL_ENABLE and ZEL_SDK_OTEL_SNR_SPEECH_THRESHOLD anew on every call.
  static OpenTelemetryConfig default_from_env();

  // The environment's defaults with `enable`, `session_id` and a non-zero
  // export interval taken from the caller's record.
  static OpenTelemetryConfig from_record(const OtelConfigRecord& record);
};

// ZEL_SDK_OTEL_ENABLE: only the exact value "1" enables.
bool enable_from_text(const std::optional<std::string>& value);

// ZEL_SDK_OTEL_SNR_SPEECH_THRESHOLD in dB (default -40) as a power ratio.
float snr_threshold_from_text(const std::optional<std::string>& value);

// Power ratio of a level in dB: (10^(dB/20))^2 in 32-bit float.
float db_to_power_ratio(float db);

}  // namespace telemetry
