/*
 * Times one call and turns what it accumulated into a published snapshot. begin() prepares the
 * record, finish() supplies the publisher and the end time, and finish_with() completes and
 * publishes it.
 */
#include "telemetry/updater.h"

#include "common/checked.h"
#include "common/stop.h"

namespace telemetry {

TelemetryUpdater TelemetryUpdater::begin(const TelemetrySession& session) noexcept {
  TelemetryUpdater u;
  u.internal = InternalStats{};
  u.snr_speech_threshold = session.config().snr_speech_threshold;
  u.allowed = session.processing_allowed();
  // The publisher is only ever present with metrics enabled.
  if (session.config().enable) {
    u.start = Clock::now();
    u.otel = StatisticsSnapshot{};
  }
  return u;
}

void TelemetryUpdater::finish(TelemetrySession& session) && noexcept {
  std::move(*this).finish_with(session.publisher(), Clock::now());
}

void TelemetryUpdater::finish_with(StatisticsPublisher* publisher, Clock::time_point now) && noexcept {
  // Checked ahead of the publisher, so finishing without begin stops even when metrics are
  // disabled.
  if (!internal) common::stop("internal should be initialized");
  if (publisher == nullptr) return;
  if (!otel) common::stop("otel should be initialized");
  if (!start) common::stop("start should be initialized");
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *start).count();
  const std::uint64_t duration_ns = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
  complete_call_statistics(*otel, *internal, duration_ns);
  publisher->publish(*otel);
}

void complete_call_statistics(StatisticsSnapshot& otel, const InternalStats& internal,
                              std::uint64_t duration_ns) noexcept {
  otel.process_duration_sum_ns = duration_ns;
  otel.process_duration_max_ns = duration_ns;
  // A zero sample rate gives no audio length to compare with, and would divide by zero below.
  if (otel.sample_rate != 0) {
    // A block so large that its duration overflows can never be exceeded.
    const std::optional<std::uint64_t> scaled =
        common::checked_mul<std::uint64_t>(otel.frame_size, 1'000'000'000);
    // 480 frames at 48000 Hz last 10,000,000 ns: a call of exactly that long passes, one of
    // 10,000,001 ns counts as a violation.
    if (scaled && duration_ns > *scaled / otel.sample_rate) otel.realtime_violations = 1;
  }
  otel.processed_ms = internal.processed_ms;
  otel.vad_created = internal.vad_created;
}

}  // namespace telemetry
