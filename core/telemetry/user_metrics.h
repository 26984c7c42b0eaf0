#pragma once
// Where a session's user metrics attach to its session task.
//
// A session whose metrics are enabled asks the user-metrics factory once, on
// the telemetry thread, for the object that collects and exports its metrics.
// No result (nothing attached, or an exporter that cannot be built) means the
// session runs without metrics, silently. Every call below is made on the
// telemetry thread; none of them may throw (a failure is a null result, or a
// dropped export), since an exception would end the telemetry thread.
//
// The real factory (the default) builds `UserMetrics`: the instruments of
// telemetry/instruments.h, fed from the session's statistics snapshots and
// exported over OTLP/HTTP (telemetry/otlp_http_exporter.h) once right after
// the start delay, then every export period, and a last time at the end.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "telemetry/asio_fwd.h"
#include "telemetry/exporter_settings.h"
#include "telemetry/metrics_identity.h"
#include "telemetry/otlp_http_exporter.h"
#include "telemetry/statistics.h"

namespace telemetry {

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

// `settings` were read from the environment when the session was created.
using UserMetricsFactory =
    std::function<std::unique_ptr<SessionMetrics>(asio::io_context& io, const MetricsIdentity& identity,
                                                  StatisticsReader reader, ExporterSettings settings)>;

// Replaces the factory used by sessions created afterwards; an empty one
// leaves sessions without metrics. Returns the previous factory. The default
// is `make_user_metrics`.
UserMetricsFactory set_user_metrics_factory(UserMetricsFactory factory);

// The factory sessions use now (copied at session creation).
UserMetricsFactory user_metrics_factory();

class OtlpMetricsEncoder;

// A session's user metrics: the cumulative state of its instruments, the
// statistics reader that feeds them, the request encoder and the exporter.
// Lives on the telemetry thread (or whichever thread runs `io`), is created
// and destroyed there.
class UserMetrics final : public SessionMetrics {
 public:
  // Refused, with the exporter's reason, when the exporter cannot be built
  // (settings with an error, libcurl unavailable): the session then runs
  // without metrics.
  static common::Result<std::unique_ptr<UserMetrics>, ExporterError> create(asio::io_context& io,
                                                                            const MetricsIdentity& identity,
                                                                            StatisticsReader reader,
                                                                            ExporterSettings settings);
  ~UserMetrics() override;
  UserMetrics(const UserMetrics&) = delete;
  UserMetrics& operator=(const UserMetrics&) = delete;

  // The export loop: a first collection and export at once, then one every
  // `period` on a fixed schedule; ticks missed while an export took longer
  // follow back to back until the schedule has caught up. One export at a
  // time.
  void start_export_loop(std::chrono::nanoseconds period) override;
  // Drops the loop at once, an export in flight included (its connection is
  // closed); its batch stays pending for the flush.
  void stop_export_loop() override;
  // Sends the pending batch (the last one whose export failed) once more,
  // then collects and exports once; `done` runs exactly once, afterwards.
  void flush(std::function<void()> done) override;

  // One collection (the statistics snapshot taken since the last one, if
  // any) and its export; the batch stays pending until an export of it
  // succeeds. `done` runs when the export has ended, never inside this call.
  void collect_and_export(std::function<void()> done);

  struct Core;

 private:
  explicit UserMetrics(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// The real factory: UserMetrics::create, null where it refuses.
std::unique_ptr<SessionMetrics> make_user_metrics(asio::io_context& io, const MetricsIdentity& identity,
                                                  StatisticsReader reader, ExporterSettings settings);

}  // namespace telemetry
