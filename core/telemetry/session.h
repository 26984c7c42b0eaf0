#pragma once
// A telemetry session: one per processor, detector or analyzer pair, from
// its creation to its destruction.
//
// The session starts a task on the telemetry thread, carries the statistics
// publisher the audio thread feeds (when metrics are enabled) and the
// processing-allowed flag the owner checks before every processing or
// analysis call. Destroying the session ends it like terminate_session.
//
// How an owner uses it:
//
//   // creation (control thread); `record` is the caller's OtelConfigRecord or null
//   std::optional<OpenTelemetryConfig> config;
//   if (record) config = OpenTelemetryConfig::from_record(*record);
//   auto created = create_telemetry_session(model_id, std::move(config));
//   if (!created) return /* status 7 */;
//   TelemetrySession session = std::move(created).value();
//
//   // every processing call (audio thread; no allocation, no lock)
//   TelemetryUpdater u = TelemetryUpdater::begin(session);
//   if (!u.allowed) return /* status 6 */;
//   ... process, accumulating into *u.otel when it is present ...
//   u.internal->processed_ms = ...;
//   std::move(u).finish(session);  // a call that fails midway just drops u
//
//   // explicit end (control thread), or simply destroy the session
//   session.lifecycle()->terminate_session();

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/version.h"
#include "telemetry/config.h"
#include "telemetry/executor.h"
#include "telemetry/lifecycle.h"
#include "telemetry/sdk_wrapper.h"
#include "telemetry/statistics.h"

namespace telemetry {

// The core library's version text, reported with the metrics.
inline constexpr char kSdkVersion[] = ZEL_LIBRARY_VERSION;

inline constexpr std::uint64_t kDefaultTelemetryIntervalSeconds = 5;

// ZEL_TELEMETRY_INTERVAL in whole seconds: an unsigned decimal integer
// (optional leading '+'), else 5.
std::uint64_t telemetry_interval_from_text(const std::optional<std::string>& value);

class TelemetrySession {
 public:
  TelemetrySession(TelemetrySession&& other) noexcept = default;
  // Ends this session (as its destruction would) and takes over `other`.
  TelemetrySession& operator=(TelemetrySession&& other) noexcept;
  TelemetrySession(const TelemetrySession&) = delete;
  TelemetrySession& operator=(const TelemetrySession&) = delete;
  ~TelemetrySession();

  const std::string& sdk_version() const { return sdk_version_; }
  const std::string& model_id() const { return model_id_; }
  SdkWrapper wrapper() const { return wrapper_; }
  const OpenTelemetryConfig& config() const { return config_; }
  std::uint64_t telemetry_interval_seconds() const { return telemetry_interval_s_; }

  // Present only when the session's metrics are enabled. Audio thread only.
  StatisticsPublisher* publisher() { return publisher_ ? &*publisher_ : nullptr; }

  // Shared with the C terminate functions for the duration of a call.
  const std::shared_ptr<LifecycleHandle>& lifecycle() const { return lifecycle_; }

  // False once the session task has handled the end; never true again.
  bool processing_allowed() const noexcept {
    return shared_->processing_allowed.load(std::memory_order_relaxed);
  }

 private:
  friend common::Result<TelemetrySession, TelemetryError> create_telemetry_session(
      std::string_view, std::optional<OpenTelemetryConfig>);
  TelemetrySession() = default;

  std::string sdk_version_;
  std::string model_id_;
  SdkWrapper wrapper_ = SdkWrapper::C;
  OpenTelemetryConfig config_;
  std::uint64_t telemetry_interval_s_ = kDefaultTelemetryIntervalSeconds;
  std::optional<StatisticsPublisher> publisher_;
  std::shared_ptr<SessionShared> shared_;
  std::shared_ptr<LifecycleHandle> lifecycle_;
};

// The program is ending (an interpreter's exit hook): exports that start from
// now on share the process exit's bound (net/exit_gate.h announce_exit), so the
// final exports of the sessions its end releases cannot hold it longer.
void announce_program_end();

// Creates a session for a model and starts its task. Without a configuration
// the environment's defaults apply. Fails, creating nothing, when the
// telemetry thread could not be started, now or at any earlier creation of
// the process (the C layer answers status 7 for either error).
common::Result<TelemetrySession, TelemetryError> create_telemetry_session(
    std::string_view model_id, std::optional<OpenTelemetryConfig> config);

}  // namespace telemetry
