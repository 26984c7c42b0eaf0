#include "processor/engine_factory.h"

#include <optional>
#include <string>
#include <utility>

#include "model_runner/runtime_model.h"
#include "processor/pipeline_spec.h"
#include "telemetry/session.h"
#include "zelmodel/model.h"

namespace processor {

namespace {

// Success when `role` takes a model of `kind`, else why not. Every kind has its row, so that a kind
// the container gains does not compile until the roles that take it are decided.
common::Result<void, CreationError> role_takes(EngineRole role, zelmodel::MetadataKind kind) {
  using K = zelmodel::MetadataKind;
  EngineRole taker{};
  bool taken = false;
  switch (kind) {
    case K::Enhancement:
    case K::DefaultEnhancement:
      taker = EngineRole::Processor;
      taken = true;
      break;
    case K::Vad:
      taker = EngineRole::Vad;
      taken = true;
      break;
    case K::Analysis:
      taker = EngineRole::AnalyzerPair;
      taken = true;
      break;
    case K::TseEnhancement:  // no C call sets a voiceprint
    case K::Enrollment:      // nor enrolls a speaker
      break;
  }
  if (taken && taker == role) return {};
  switch (role) {
    case EngineRole::Processor:
      return refused_model(std::string("a processor takes Enhancement or DefaultEnhancement metadata, not ") +
                           zelmodel::to_string(kind));
    case EngineRole::Vad:
      return refused_model(std::string("a VAD takes Vad metadata, not ") + zelmodel::to_string(kind));
    case EngineRole::AnalyzerPair:
      return refused_model(std::string("an analyzer pair takes Analysis metadata, not ") +
                           zelmodel::to_string(kind));
  }
  return refused_model("unknown engine role");
}

// The runner's refusal, with its reason.
CreationError no_runner(const model_runner::RuntimeModelError& error) {
  return refused_model("no runner for the model: " + error.reason());
}

}  // namespace

common::Result<std::unique_ptr<RealtimeProcessor>, CreationError> create_realtime_processor(
    const zelmodel::Model& model, EngineRole role, const telemetry::OtelConfigRecord* otel) {
  if (auto taken = role_takes(role, model.metadata().kind()); !taken) return std::move(taken).error();
  // Checked before the runner is built: the bounds keep every size it derives from the file sane.
  auto spec = bounded_pipeline_spec(model.metadata());
  if (!spec) return refused_model(std::string(spec.error()));
  if (spec->outputs_audio()) {
    // The dry path waits for the hops the network holds back: within the bounds as well.
    spec->network_lookahead = model_runner::held_back_hops(model.network());
    if (auto bounds = check_model_bounds(*spec); !bounds) return refused_model(std::string(bounds.error()));
  }
  auto runtime = model_runner::RuntimeModel::from_model(model);
  if (!runtime) return no_runner(runtime.error());
  std::optional<telemetry::OpenTelemetryConfig> settings;
  if (otel != nullptr) settings = telemetry::OpenTelemetryConfig::from_record(*otel);
  auto created = telemetry::create_telemetry_session(model.id(), std::move(settings));
  if (!created) return CreationError(ProcessorError::Internal, "the telemetry session cannot be started");
  auto session = std::move(created).value();
  // A runner of another kind is refused by the engine; the session ends as it is dropped.
  return RealtimeProcessor::create(*spec, std::move(runtime).value(), std::move(session));
}

common::Result<AnalyzerPair, CreationError> create_analyzer_pair(const zelmodel::Model& model) {
  if (auto taken = role_takes(EngineRole::AnalyzerPair, model.metadata().kind()); !taken)
    return std::move(taken).error();
  // Checked before the runner is built: the bounds keep every size it derives from the file sane.
  if (auto spec = bounded_pipeline_spec(model.metadata()); !spec)
    return refused_model(std::string(spec.error()));
  auto runtime = model_runner::RuntimeModel::from_model(model);
  if (!runtime) return no_runner(runtime.error());
  return create_analyzer_pair(std::move(runtime).value());
}

}  // namespace processor
