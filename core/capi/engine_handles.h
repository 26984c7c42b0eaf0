#pragma once
// Handles of the real-time engines (processor, VAD) and of their context
// handles. The engine is released before the model reference: its runner views
// the model's weights in place.

#include <cstddef>
#include <memory>

#include "capi/model_glue.h"
#include "capi/processor_error_table.h"
#include "common/result.h"
#include "processor/creation_error.h"
#include "processor/detector_state.h"
#include "processor/engine_factory.h"
#include "processor/processor_context.h"
#include "processor/realtime_processor.h"
#include "zel.h"

struct ZelProcessorHandle {
  zel::capi::ModelRef model;  // declared first: released last
  std::unique_ptr<processor::RealtimeProcessor> engine;
};

struct ZelProcessorContextHandle {
  std::shared_ptr<processor::ProcessorContext> context;
};

struct ZelVadHandle {
  zel::capi::ModelRef model;
  std::unique_ptr<processor::RealtimeProcessor> engine;
};

struct ZelVadContextHandle {
  std::shared_ptr<processor::VadDetectorState> state;
  std::shared_ptr<processor::ProcessorContext> context;
};

struct ZelEnergyVadContextHandle {
  std::shared_ptr<processor::EnergyVadState> state;
  std::shared_ptr<processor::ProcessorContext> context;
};

namespace zel::capi {

// Status of an engine error (the one table of the C interface).
[[nodiscard]] inline ZelErrorCode status_of(processor::ProcessorError error) noexcept {
  switch (error) {
#define ZEL_ENGINE_STATUS(kind, status) \
  case processor::ProcessorError::kind: \
    return ZelErrorCode_##status;
    ZEL_PROCESSOR_ERROR_TABLE(ZEL_ENGINE_STATUS)
#undef ZEL_ENGINE_STATUS
  }
  return ZelErrorCode_Internal;
}

// Status of a creation's refusal: its kind's; the reason has no channel in the C interface.
[[nodiscard]] inline ZelErrorCode status_of(const processor::CreationError& error) noexcept {
  return status_of(error.kind);
}

// Status of an engine result: Success, or the status of its error.
template <typename T, typename E>
[[nodiscard]] ZelErrorCode status_of(const common::Result<T, E>& result) noexcept {
  return result ? ZelErrorCode{ZelErrorCode_Success} : status_of(result.error());
}

// create_realtime_processor with the caller's telemetry record.
[[nodiscard]] common::Result<std::unique_ptr<processor::RealtimeProcessor>, processor::CreationError>
create_engine(const zelmodel::Model& model, processor::EngineRole role, const ZelOtelConfig* otel);

// Ends the engine's telemetry session (shared by the processor and the VAD).
ZelErrorCode terminate_session(processor::RealtimeProcessor& engine) noexcept;

}  // namespace zel::capi
