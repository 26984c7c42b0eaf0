#pragma once
// Builds the engines of the C handles from a loaded model: a processor's or a VAD's real-time
// engine (the model's runner, telemetry session, pipeline, shared context), and an analyzer pair.
// Each answers a refusal with its kind and its reason; the C layer maps the kind to its status.

#include <memory>

#include "common/result.h"
#include "processor/admission.h"
#include "processor/analyzer_pair.h"
#include "processor/creation_error.h"
#include "processor/realtime_processor.h"
#include "telemetry/config.h"

namespace zelmodel {
class Model;
}

namespace processor {

// The engine, or why there is none: ModelTypeUnsupported when the model is not admitted for the
// role (admit: checked first, before anything is built), no runner could be built for the model
// (the runner's reason) or its STFT cannot run; Internal when the telemetry session cannot be
// started. `model` must outlive the engine (its runner views the weights);
// `otel` may be null (settings from the environment).
[[nodiscard]] common::Result<std::unique_ptr<RealtimeProcessor>, CreationError> create_realtime_processor(
    const zelmodel::Model& model, EngineRole role, const telemetry::OtelConfigRecord* otel);

// The analyzer pair of a model, or why there is none: ModelTypeUnsupported when the model is not
// admitted as an analyzer pair (checked first), no runner could be built for the model (the
// runner's reason) or create_analyzer_pair refuses its runner; Internal when the telemetry session
// cannot be started. `model` must outlive the pair.
[[nodiscard]] common::Result<AnalyzerPair, CreationError> create_analyzer_pair(const zelmodel::Model& model);

}  // namespace processor
