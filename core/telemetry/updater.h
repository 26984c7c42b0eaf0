#pragma once
// The statistics of one processing or analysis call.
//
// begin() at the start of the call, finish() at its end once `internal` and
// (with metrics enabled) `otel` are filled. Both run on the audio thread:
// they read the monotonic clock, copy a few fixed-size records and publish
// through the lock-free buffer; nothing allocates, locks or waits.

#include <chrono>
#include <cstdint>
#include <optional>

#include "telemetry/session.h"
#include "telemetry/statistics.h"

namespace telemetry {

// What every call reports, metrics enabled or not.
struct InternalStats {
  std::uint64_t processed_ms = 0;
  bool vad_created = false;
};

struct TelemetryUpdater {
  using Clock = std::chrono::steady_clock;

  std::optional<Clock::time_point> start;  // only when the session publishes
  std::optional<InternalStats> internal;   // always present after begin
  std::optional<StatisticsSnapshot> otel;  // only when the session publishes
  float snr_speech_threshold = 0.0f;
  bool allowed = true;  // false: the call answers status 6

  static TelemetryUpdater begin(const TelemetrySession& session) noexcept;

  // Publishes the call's statistics when the session's metrics are enabled.
  // Consumes the updater; a call that fails after begin simply drops it.
  void finish(TelemetrySession& session) && noexcept;

  // The same with the pieces spelled out (the session's publisher, or null
  // when metrics are disabled; the clock reading at the end of the call).
  void finish_with(StatisticsPublisher* publisher, Clock::time_point now) && noexcept;
};

// Completes a call's record: duration `duration_ns` as both sum and maximum,
// a real-time violation when the call took longer than the audio it carried,
// and the internal fields.
void complete_call_statistics(StatisticsSnapshot& otel, const InternalStats& internal,
                              std::uint64_t duration_ns) noexcept;

}  // namespace telemetry
