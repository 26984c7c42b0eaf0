#include "processor/engine_factory.h"

#include <optional>
#include <utility>

#include "model_runner/runtime_model.h"
#include "processor/pipeline_spec.h"
#include "telemetry/session.h"
#include "zelmodel/model.h"

namespace processor {

common::Result<std::unique_ptr<RealtimeProcessor>, ProcessorError> create_realtime_processor(
    const zelmodel::Model& model, const telemetry::OtelConfigRecord* otel) {
  // Checked before the runner is built: the bounds keep every size it derives from the file sane.
  std::optional<PipelineSpec> spec = bounded_pipeline_spec(model.metadata());
  if (!spec) return ProcessorError::ModelTypeUnsupported;
  spec->network_lookahead = network_lookahead(model.network());
  // A network that holds back more hops than the lookahead would lag the reported delay.
  if (spec->outputs_audio() && spec->network_lookahead > spec->lookahead)
    return ProcessorError::ModelTypeUnsupported;
  auto runtime = model_runner::RuntimeModel::from_model(model);
  if (!runtime) return ProcessorError::ModelTypeUnsupported;
  std::optional<telemetry::OpenTelemetryConfig> settings;
  if (otel != nullptr) settings = telemetry::OpenTelemetryConfig::from_record(*otel);
  auto created = telemetry::create_telemetry_session(model.id(), std::move(settings));
  if (!created) return ProcessorError::Internal;
  auto session = std::move(created).value();
  // A runner of another kind is refused by the engine; the session ends as it is dropped.
  return RealtimeProcessor::create(*spec, std::move(*runtime), std::move(session));
}

}  // namespace processor
