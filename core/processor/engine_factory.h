#pragma once
// Builds the real-time engine of a processor or VAD handle from a loaded model:
// the model's runner, telemetry session, pipeline, shared context.

#include <memory>

#include "common/result.h"
#include "processor/processor_error.h"
#include "processor/realtime_processor.h"
#include "telemetry/config.h"

namespace zelmodel {
class Model;
}

namespace processor {

// The engine, or why there is none: ModelTypeUnsupported when the metadata lies outside the
// model bounds (checked first, before anything is built), no runner could be built for the
// model, its kind cannot drive a processor or its STFT cannot run; Internal when the telemetry
// session cannot be started. `model` must outlive the engine (its runner views the weights);
// `otel` may be null (settings from the environment).
[[nodiscard]] common::Result<std::unique_ptr<RealtimeProcessor>, ProcessorError> create_realtime_processor(
    const zelmodel::Model& model, const telemetry::OtelConfigRecord* otel);

}  // namespace processor
