// C functions of enhancement processors and their context handles: argument
// checks, the model-kind check and the status mapping; the engine does the work.

#include <new>
#include <span>

#include "capi/engine_handles.h"
#include "capi/shield.h"
#include "processor/contexts.h"
#include "processor/engine_factory.h"
#include "telemetry/lifecycle.h"
#include "zelmodel/model.h"

namespace zel::capi {

common::Result<std::unique_ptr<processor::RealtimeProcessor>, processor::CreationError> create_engine(
    const zelmodel::Model& model, processor::EngineRole role, const ZelOtelConfig* otel) {
  // The C record and telemetry's mirror of it are separate types: copy the fields.
  std::optional<telemetry::OtelConfigRecord> record;
  // Without a caller record the optional stays empty and the factory receives a null pointer.
  if (otel != nullptr)
    record = telemetry::OtelConfigRecord{otel->enable, otel->session_id, otel->export_interval_ms};
  // The pointer refers to a local record, so it is valid only during this call.
  return processor::create_realtime_processor(model, role, record ? &*record : nullptr);
}

ZelErrorCode terminate_session(processor::RealtimeProcessor& engine) noexcept {
  // An engine may have no session; there is then nothing to end, and the call still succeeds.
  if (auto* session = engine.session()) session->lifecycle()->terminate_session();
  return ZelErrorCode_Success;
}

}  // namespace zel::capi

extern "C" {

ZEL_API ZelErrorCode zel_processor_create(ZelProcessorHandle** out, const ZelModelHandle* model,
                                          const ZelOtelConfig* otel) noexcept {
  if (out == nullptr || model == nullptr) return ZelErrorCode_NullPointer;
  // The explicit return type lets the error path and the success constant share one type;
  // otherwise both returns would have to deduce the same one.
  return zel::capi::shielded([&]() -> ZelErrorCode {
    // The reference is taken before the engine is built, because the engine's runner views the
    // model's weights. It then moves into the handle, so the processor keeps working after the
    // model handle is destroyed.
    zel::capi::ModelRef ref = zel::capi::model_ref(*model);
    auto created = zel::capi::create_engine(zel::capi::model_of(ref), processor::EngineRole::Processor, otel);
    // `*out` is written only after this check, so a refused creation leaves the caller's pointer
    // as it was.
    if (!created) return zel::capi::status_of(created);
    *out = new ZelProcessorHandle{std::move(ref), std::move(created).value()};
    return ZelErrorCode_Success;
  });
}

// Releases the engine before its model reference, by the member order of the handle. A null handle
// is ignored.
ZEL_API void zel_processor_destroy(ZelProcessorHandle* processor) noexcept { delete processor; }

ZEL_API ZelErrorCode zel_processor_initialize(ZelProcessorHandle* processor, uint32_t sample_rate,
                                              size_t block_size, bool variable_block_size) noexcept {
  if (processor == nullptr) return ZelErrorCode_NullPointer;
  return zel::capi::shielded_initialize([&] {
    // The engine judges the rate and the block size; this layer only translates its answer.
    return zel::capi::status_of(processor->engine->initialize(sample_rate, block_size, variable_block_size));
  });
}

ZEL_API ZelErrorCode zel_processor_process(ZelProcessorHandle* processor, float* audio,
                                           size_t num_frames) noexcept {
  if (processor == nullptr || audio == nullptr) return ZelErrorCode_NullPointer;
  // The span is a writable view of the caller's buffer, with no copy made here. Its length is
  // taken on trust from num_frames, so the buffer must hold at least that many floats.
  return zel::capi::status_of(processor->engine->process(std::span<float>(audio, num_frames)));
}

ZEL_API ZelErrorCode zel_processor_terminate_session(ZelProcessorHandle* processor) noexcept {
  if (processor == nullptr) return ZelErrorCode_NullPointer;
  // Ends the telemetry session only; the engine and the handle stay in place until the processor
  // is destroyed.
  return zel::capi::shielded([&] { return zel::capi::terminate_session(*processor->engine); });
}

ZEL_API ZelErrorCode zel_processor_context_create(ZelProcessorContextHandle** out,
                                                  ZelProcessorHandle* processor) noexcept {
  if (out == nullptr || processor == nullptr) return ZelErrorCode_NullPointer;
  // The new handle shares ownership of the engine's context, so it remains usable after the
  // processor is destroyed. Several handles made from one processor refer to whatever context the
  // engine returns.
  return zel::capi::shielded([&] {
    *out = new ZelProcessorContextHandle{processor->engine->context()};
    return ZelErrorCode{ZelErrorCode_Success};
  });
}

ZEL_API void zel_processor_context_destroy(ZelProcessorContextHandle* context) noexcept { delete context; }

ZEL_API ZelErrorCode zel_processor_context_reset(ZelProcessorContextHandle* context) noexcept {
  if (context == nullptr) return ZelErrorCode_NullPointer;
  // This only raises a flag in the shared context and returns without touching the engine. Two
  // requests made before the flag is taken down count as one. Relaxed order is enough for the flag
  // itself, but it publishes no other data written beforehand.
  context->context->reset_request.store(true, std::memory_order_relaxed);
  return ZelErrorCode_Success;
}

ZEL_API ZelErrorCode zel_processor_context_set_parameter(ZelProcessorContextHandle* context,
                                                         uint32_t parameter, float value) noexcept {
  if (context == nullptr) return ZelErrorCode_NullPointer;
  // The number and the value go on unchecked; a refusal comes back as an engine error and is
  // mapped to its status.
  return zel::capi::status_of(processor::set_processor_parameter(*context->context, parameter, value));
}

ZEL_API ZelErrorCode zel_processor_context_get_parameter(ZelProcessorContextHandle* context,
                                                         uint32_t parameter, float* out) noexcept {
  // The getter returns a plain value rather than a result, so null pointers are the only errors
  // reported here.
  if (context == nullptr || out == nullptr) return ZelErrorCode_NullPointer;
  *out = processor::get_processor_parameter(*context->context, parameter);
  return ZelErrorCode_Success;
}

ZEL_API ZelErrorCode zel_processor_context_get_audio_delay(ZelProcessorContextHandle* context,
                                                           size_t* out) noexcept {
  // The delay is then read with one atomic load, so it is a snapshot that can change after the
  // call, and it is read from the context without going through the engine.
  if (context == nullptr || out == nullptr) return ZelErrorCode_NullPointer;
  *out = context->context->audio_delay.load(std::memory_order_relaxed);
  return ZelErrorCode_Success;
}

}  // extern "C"
