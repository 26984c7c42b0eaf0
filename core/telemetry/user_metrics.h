#pragma once
// Where a session's user metrics attach to its session task.
//
// A session whose metrics are enabled asks `make_user_metrics` once, on the
// telemetry thread, for the object that collects and exports its metrics. No
// result (nothing attached, or an exporter that cannot be built) means the
// session runs without metrics, silently. Every call below is made on the
// telemetry thread; none of them may throw (a failure is a null result, or a
// dropped export), since an exception would end the telemetry thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "telemetry/asio_fwd.h"
#include "telemetry/statistics.h"

namespace telemetry {

// The attributes every measurement of a session carries.
struct MetricsIdentity {
  std::string session_id;
  std::string sdk_version;  // library version, hyphen, wrapper display name
  std::string model_id;
};

class SessionMetrics {
 public:
  virtual ~SessionMetrics() = default;

  // Steady state begins: export at once, then every `period` (never zero),
  // until stop_export_loop.
  virtual void start_export_loop(std::chrono::nanoseconds period) = 0;

  // The session has ended: abandon the loop wherever it is, an export under
  // way included.
  virtual void stop_export_loop() = 0;

  // The final export; calls `done` exactly once when it has finished,
  // successfully or not.
  virtual void flush(std::function<void()> done) = 0;
};

using UserMetricsFactory = std::function<std::unique_ptr<SessionMetrics>(
    asio::io_context& io, const MetricsIdentity& identity, StatisticsReader reader)>;

// Replaces the factory used by sessions created afterwards; an empty one
// leaves sessions without metrics. Returns the previous factory.
UserMetricsFactory set_user_metrics_factory(UserMetricsFactory factory);

// The factory sessions use now (copied at session creation).
UserMetricsFactory user_metrics_factory();

}  // namespace telemetry
