#pragma once
// The task each session runs on the telemetry thread.
//
// It attaches the session's user metrics when they are enabled, waits a
// randomly stretched start delay, then lets the metrics export periodically
// until the session ends. At the end it withdraws the owner's permission to
// process, flushes the metrics and reports itself finished through its
// TaskGuard. The session may end at any moment, even before the task first
// runs; every path goes through the same termination handling.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "telemetry/asio_fwd.h"
#include "telemetry/exporter_settings.h"
#include "telemetry/lifecycle.h"
#include "telemetry/sdk_wrapper.h"
#include "telemetry/statistics.h"
#include "telemetry/user_metrics.h"

namespace telemetry {

struct SessionTaskInputs {
  std::string sdk_version;
  std::string model_id;
  SdkWrapper wrapper = SdkWrapper::C;
  std::optional<std::string> session_id;  // as configured
  std::chrono::nanoseconds export_interval{0};
  std::uint64_t telemetry_interval_s = 0;
  std::optional<StatisticsReader> reader;  // present exactly when metrics are enabled
  ExporterSettings exporter_settings;      // read at creation when metrics are enabled
  UserMetricsFactory metrics_factory;
  std::shared_ptr<TerminationToken> termination;
  std::shared_ptr<SessionShared> shared;
};

// Hands the task to the telemetry thread; it runs once that thread gets to it.
void spawn_session_task(asio::io_context& io, SessionTaskInputs inputs, TaskGuard guard);

// The base of the start delay: the telemetry interval, at most 60 s.
std::chrono::nanoseconds start_delay_base(std::uint64_t telemetry_interval_s);

// d plus a whole number of nanoseconds drawn uniformly from [0, 3 * floor(d / 4)].
std::chrono::nanoseconds upward_jitter(std::chrono::nanoseconds d, std::mt19937_64& rng);

// The export period: the export interval, or 60 s when it is zero.
std::chrono::nanoseconds export_period(std::chrono::nanoseconds export_interval);

// A random id (UUID version 4 text) for a session configured without one.
std::string generate_session_id(std::mt19937_64& rng);

}  // namespace telemetry
