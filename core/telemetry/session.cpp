/*
 * Builds a telemetry session and ties its end to the lifetime of the object. Creation settles the
 * configuration, takes the shared executor, and hands a task on its loop everything it needs as
 * inputs. Session and task stay linked through the shared state, the termination token and, when
 * metrics are enabled, a statistics channel. Destroying or overwriting the session terminates it
 * through its lifecycle handle.
 */
#include "telemetry/session.h"

#include "common/env.h"
#include "net/exit_gate.h"
#include "telemetry/exporter_settings.h"
#include "telemetry/session_task.h"
#include "telemetry/user_metrics.h"

namespace telemetry {

std::uint64_t telemetry_interval_from_text(const std::optional<std::string>& value) {
  // Stays empty when the variable is unset or its text does not parse, and both give the default;
  // a parsed zero is kept.
  std::optional<std::uint64_t> seconds;
  if (value) seconds = common::parse_u64(*value);
  return seconds.value_or(kDefaultTelemetryIntervalSeconds);
}

void announce_program_end() { net::exit_gate::announce_exit(); }

TelemetrySession::~TelemetrySession() {
  // Null after a move, so a moved-from session ends nothing.
  if (lifecycle_) lifecycle_->terminate_session();
}

TelemetrySession& TelemetrySession::operator=(TelemetrySession&& other) noexcept {
  if (this == &other) return *this;
  // The session being overwritten must end first: the assignments below replace the handle that
  // can terminate it.
  if (lifecycle_) lifecycle_->terminate_session();
  sdk_version_ = std::move(other.sdk_version_);
  model_id_ = std::move(other.model_id_);
  wrapper_ = other.wrapper_;
  config_ = std::move(other.config_);
  telemetry_interval_s_ = other.telemetry_interval_s_;
  publisher_ = std::move(other.publisher_);
  shared_ = std::move(other.shared_);
  lifecycle_ = std::move(other.lifecycle_);
  return *this;
}

common::Result<TelemetrySession, TelemetryError> create_telemetry_session(
    std::string_view model_id, std::optional<OpenTelemetryConfig> config) {
  const std::uint64_t interval_s = telemetry_interval_from_text(common::read_env("ZEL_TELEMETRY_INTERVAL"));
  // A given config replaces the environment's defaults as a whole; the two are not merged.
  OpenTelemetryConfig settings = config ? std::move(*config) : OpenTelemetryConfig::default_from_env();

  const SharedTelemetryExecutor::Global global = SharedTelemetryExecutor::global();
  if (global.error) return *global.error;
  SharedTelemetryExecutor& executor = *global.executor;

  TelemetrySession session;
  session.sdk_version_ = kSdkVersion;
  session.model_id_ = std::string(model_id);
  session.wrapper_ = current_sdk_wrapper();
  session.telemetry_interval_s_ = interval_s;

  session.shared_ = std::make_shared<SessionShared>();
  auto termination = std::make_shared<TerminationToken>(executor.io());

  SessionTaskInputs inputs;
  inputs.sdk_version = session.sdk_version_;
  inputs.model_id = session.model_id_;
  inputs.wrapper = session.wrapper_;
  // Copied, not moved, because settings itself moves into the session further down.
  inputs.session_id = settings.session_id;
  inputs.export_interval = settings.export_interval;
  inputs.telemetry_interval_s = interval_s;
  // When disabled, the session has no publisher and the task gets no reader, factory or exporter
  // settings, yet the task is still spawned.
  if (settings.enable) {
    auto [publisher, reader] = make_statistics_channel();
    session.publisher_.emplace(std::move(publisher));
    inputs.reader.emplace(std::move(reader));
    inputs.metrics_factory = user_metrics_factory();
    // Here, on the creating thread: getenv on the telemetry thread would race
    // with setenv elsewhere in the process.
    inputs.exporter_settings = read_exporter_settings();
  }
  inputs.termination = termination;
  inputs.shared = session.shared_;
  session.config_ = std::move(settings);

  // The handle and the task's inputs hold the same token and shared state, which is how
  // terminating the session can reach the task.
  session.lifecycle_ = std::make_shared<LifecycleHandle>(executor, termination, session.shared_);
  spawn_session_task(executor.io(), std::move(inputs), TaskGuard(executor.pending_tasks(), session.shared_));
  executor.live_sessions().fetch_add(1, std::memory_order_acq_rel);
  return session;
}

}  // namespace telemetry
