#pragma once
// Builds the engines of the C handles from a loaded model: a processor's or a VAD's real-time
// engine (the model's runner, telemetry session, pipeline, shared context), and an analyzer pair.
// Each answers a refusal with its kind and its reason; the C layer maps the kind to its status.

#include <cstdint>
#include <memory>

#include "common/result.h"
#include "processor/analyzer_pair.h"
#include "processor/creation_error.h"
#include "processor/realtime_processor.h"
#include "telemetry/config.h"

namespace zelmodel {
class Model;
}

namespace processor {

// What the engine is made for: the metadata kinds each takes.
enum class EngineRole : std::uint8_t {
  Processor,     // Enhancement and DefaultEnhancement
  Vad,           // Vad
  AnalyzerPair,  // Analysis
};

// The engine, or why there is none: ModelTypeUnsupported when the metadata kind is not one the
// role takes or the metadata, or the hops the network holds back, lie outside the model bounds
// (checked first, before anything is built), no runner could be built for the model (the
// runner's reason) or its STFT cannot run; Internal when the telemetry
// session cannot be started. `model` must outlive the engine (its runner views the weights);
// `otel` may be null (settings from the environment).
[[nodiscard]] common::Result<std::unique_ptr<RealtimeProcessor>, CreationError> create_realtime_processor(
    const zelmodel::Model& model, EngineRole role, const telemetry::OtelConfigRecord* otel);

// The analyzer pair of a model, or why there is none: ModelTypeUnsupported when the metadata kind
// is not Analysis or the metadata lies outside the model bounds (both checked first), no runner could be
// built for the model (the runner's reason) or create_analyzer_pair refuses its runner; Internal when the
// telemetry session cannot be started. `model` must outlive the pair.
[[nodiscard]] common::Result<AnalyzerPair, CreationError> create_analyzer_pair(const zelmodel::Model& model);

}  // namespace processor
