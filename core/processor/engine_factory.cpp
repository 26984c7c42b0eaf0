#include "processor/engine_factory.h"

#include <optional>
#include <utility>

#include "model_runner/runtime_model.h"
#include "telemetry/session.h"
#include "zelmodel/model.h"

namespace zel {

namespace {
constexpr std::uint32_t kInternal = 7;
constexpr std::uint32_t kModelTypeUnsupported = 105;
}  // namespace

std::variant<std::unique_ptr<RealtimeProcessor>, std::uint32_t> create_realtime_processor(
    const zelmodel::Model& model, const telemetry::ZelOtelConfig* otel) {
  auto built = model_runner::RuntimeModel::from_model(model);
  auto* runtime = std::get_if<model_runner::RuntimeModel>(&built);
  if (runtime == nullptr) return kModelTypeUnsupported;
  std::optional<telemetry::OpenTelemetryConfig> settings;
  if (otel != nullptr) settings = telemetry::OpenTelemetryConfig::from_record(*otel);
  auto created = telemetry::create_telemetry_session(model.id(), std::move(settings));
  if (!std::holds_alternative<telemetry::TelemetrySession>(created)) return kInternal;
  auto session = std::get<telemetry::TelemetrySession>(std::move(created));
  // A runner of another kind is refused by the engine; the session ends as it is dropped.
  auto engine = RealtimeProcessor::create(pipeline_spec_from(model.metadata()), std::move(*runtime),
                                          std::move(session));
  if (!engine) return kModelTypeUnsupported;
  return engine;
}

}  // namespace zel
