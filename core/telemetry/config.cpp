/*
 * Builds the metrics configuration in two layers: environment values over built-in defaults, then
 * the caller's record on top. Text that cannot be parsed falls back to the default instead of
 * failing.
 */
#include "telemetry/config.h"

#include <cmath>
#include <cstring>
#include <string_view>

#include "common/env.h"
#include "common/utf8.h"

namespace telemetry {

namespace {
constexpr float kDefaultSnrThresholdDb = -40.0f;
}  // namespace

bool enable_from_text(const std::optional<std::string>& value) { return value && *value == "1"; }

float db_to_power_ratio(float db) {
  // For -40 dB the amplitude is 10^-2 = 0.01, and squaring it gives a power ratio of 0.0001.
  const float amplitude = std::pow(10.0f, db / 20.0f);
  return amplitude * amplitude;
}

float snr_threshold_from_text(const std::optional<std::string>& value) {
  std::optional<float> db;
  if (value) db = common::parse_f32(*value);
  return db_to_power_ratio(db.value_or(kDefaultSnrThresholdDb));
}

OpenTelemetryConfig OpenTelemetryConfig::default_from_env() {
  OpenTelemetryConfig config;
  config.enable = enable_from_text(common::read_env("ZEL_SDK_OTEL_ENABLE"));
  config.snr_speech_threshold =
      snr_threshold_from_text(common::read_env("ZEL_SDK_OTEL_SNR_SPEECH_THRESHOLD"));
  return config;
}

OpenTelemetryConfig OpenTelemetryConfig::from_record(const OtelConfigRecord& record) {
  std::optional<std::string> session_id;
  if (record.session_id != nullptr) {
    session_id = common::utf8_lossy(std::string_view(record.session_id, std::strlen(record.session_id)));
  }
  // The record's enable flag wins even when it is false, and a null session_id stays absent, while
  // the SNR threshold always comes from the environment.
  OpenTelemetryConfig config = default_from_env();
  config.enable = record.enable;
  config.session_id = std::move(session_id);
  if (record.export_interval_ms != 0) {
    config.export_interval = std::chrono::milliseconds(record.export_interval_ms);
  }
  return config;
}

}  // namespace telemetry
