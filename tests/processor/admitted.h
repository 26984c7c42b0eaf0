#pragma once
// Engines and pipelines of records made by hand, on stand-in runners: the record is admitted
// (processor::admit_spec) and then built, and either step's refusal is the answer, as a creation
// from a model answers.

#include <memory>
#include <optional>
#include <utility>

#include "common/result.h"
#include "model_runner/runtime_model.h"
#include "processor/admission.h"
#include "processor/creation_error.h"
#include "processor/pipeline_spec.h"
#include "processor/realtime_processor.h"
#include "telemetry/session.h"

namespace support {

[[nodiscard]] inline common::Result<std::unique_ptr<processor::RealtimeProcessor>, processor::CreationError>
engine_of(const processor::PipelineSpec& spec, model_runner::RuntimeModel runtime,
          std::optional<telemetry::TelemetrySession> session) {
  auto admission = processor::admit_spec(spec);
  if (!admission) return std::move(admission).error();
  return processor::RealtimeProcessor::create(*admission, std::move(runtime), std::move(session));
}

template <typename Pipeline>
[[nodiscard]] common::Result<std::unique_ptr<Pipeline>, processor::CreationError> pipeline_of(
    const processor::PipelineSpec& spec) {
  auto admission = processor::admit_spec(spec);
  if (!admission) return std::move(admission).error();
  return Pipeline::create(*admission);
}

}  // namespace support
