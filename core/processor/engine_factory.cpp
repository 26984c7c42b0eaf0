#include "processor/engine_factory.h"

#include <optional>
#include <string>
#include <utility>

#include "model_runner/runtime_model.h"
#include "telemetry/session.h"
#include "zelmodel/model.h"

namespace processor {

namespace {

// The runner's refusal, with its reason.
CreationError no_runner(const model_runner::RuntimeModelError& error) {
  return refused_model("no runner for the model: " + error.reason());
}

}  // namespace

common::Result<std::unique_ptr<RealtimeProcessor>, CreationError> create_realtime_processor(
    const zelmodel::Model& model, EngineRole role, const telemetry::OtelConfigRecord* otel) {
  // Admitted before the runner is built: the bounds keep every size it derives from the file sane.
  auto admission = admit(model, role);
  if (!admission) return std::move(admission).error();
  auto runtime = model_runner::RuntimeModel::from_model(model);
  if (!runtime) return no_runner(runtime.error());
  std::optional<telemetry::OpenTelemetryConfig> settings;
  if (otel != nullptr) settings = telemetry::OpenTelemetryConfig::from_record(*otel);
  auto created = telemetry::create_telemetry_session(model.id(), std::move(settings));
  if (!created) return CreationError(ProcessorError::Internal, "the telemetry session cannot be started");
  auto session = std::move(created).value();
  // A runner of another kind is refused by the engine; the session ends as it is dropped.
  return RealtimeProcessor::create(*admission, std::move(runtime).value(), std::move(session));
}

common::Result<AnalyzerPair, CreationError> create_analyzer_pair(const zelmodel::Model& model) {
  // Admitted before the runner is built: the bounds keep every size it derives from the file sane.
  auto admission = admit(model, EngineRole::AnalyzerPair);
  if (!admission) return std::move(admission).error();
  auto runtime = model_runner::RuntimeModel::from_model(model);
  if (!runtime) return no_runner(runtime.error());
  return create_analyzer_pair(*admission, std::move(runtime).value());
}

}  // namespace processor
