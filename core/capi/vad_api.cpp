// C functions of model-based VADs, their contexts and the energy-VAD contexts
// of processors.

#include <new>
#include <span>

#include "capi/engine_handles.h"
#include "capi/shield.h"
#include "processor/contexts.h"
#include "zelmodel/model.h"

extern "C" {

// Builds an engine in the Vad role from the model and hands the caller a new handle, to be given
// back through zel_vad_destroy. The null checks run before the shield, since the body dereferences
// model at once.
ZEL_API ZelErrorCode zel_vad_create(ZelVadHandle** out, const ZelModelHandle* model,
                                    const ZelOtelConfig* otel) noexcept {
  if (out == nullptr || model == nullptr) return ZelErrorCode_NullPointer;
  return zel::capi::shielded([&]() -> ZelErrorCode {
    zel::capi::ModelRef ref = zel::capi::model_ref(*model);
    auto created = zel::capi::create_engine(zel::capi::model_of(ref), processor::EngineRole::Vad, otel);
    // A refused engine leaves *out as it was; only the success path writes it.
    if (!created) return zel::capi::status_of(created);
    *out = new ZelVadHandle{std::move(ref), std::move(created).value()};
    return ZelErrorCode_Success;
  });
}

// Deleting null does nothing, so a null handle is accepted here, unlike in the functions that
// return a status.
ZEL_API void zel_vad_destroy(ZelVadHandle* vad) noexcept { delete vad; }

ZEL_API ZelErrorCode zel_vad_initialize(ZelVadHandle* vad, uint32_t sample_rate, size_t block_size,
                                        bool variable_block_size) noexcept {
  if (vad == nullptr) return ZelErrorCode_NullPointer;
  // Uses the initialise shield, so an allocation that fails for this rate and block size comes
  // back as AudioConfigUnsupported; the plain shield would stop the process.
  return zel::capi::shielded_initialize([&] {
    return zel::capi::status_of(vad->engine->initialize(sample_rate, block_size, variable_block_size));
  });
}

// Runs without a shield: an exception from detect would meet noexcept and end the process. The
// return value tells only whether the block was accepted; the decision and the probability are
// read through a context. A null audio pointer is refused even when num_frames is 0.
ZEL_API ZelErrorCode zel_vad_process(ZelVadHandle* vad, const float* audio, size_t num_frames) noexcept {
  if (vad == nullptr || audio == nullptr) return ZelErrorCode_NullPointer;
  return zel::capi::status_of(vad->engine->detect(std::span<const float>(audio, num_frames)));
}

ZEL_API ZelErrorCode zel_vad_terminate_session(ZelVadHandle* vad) noexcept {
  if (vad == nullptr) return ZelErrorCode_NullPointer;
  return zel::capi::shielded([&] { return zel::capi::terminate_session(*vad->engine); });
}

ZEL_API ZelErrorCode zel_vad_context_create(ZelVadContextHandle** out, ZelVadHandle* vad) noexcept {
  if (out == nullptr || vad == nullptr) return ZelErrorCode_NullPointer;
  const auto& state = vad->engine->vad_state();
  // An engine without detector state answers Internal here, whereas zel_energy_vad_context_create
  // answers ModelTypeUnsupported in the same situation.
  if (!state) return ZelErrorCode_Internal;
  return zel::capi::shielded([&] {
    *out = new ZelVadContextHandle{state, vad->engine->context()};
    return ZelErrorCode{ZelErrorCode_Success};
  });
}

// One body for both kinds of detector context.
ZEL_API void zel_vad_context_destroy(ZelVadContextHandle* context) noexcept { delete context; }

ZEL_API ZelErrorCode zel_vad_context_set_parameter(ZelVadContextHandle* context, uint32_t parameter,
                                                   float value) noexcept {
  if (context == nullptr) return ZelErrorCode_NullPointer;
  // The parameter number and the value pass through as they came; set_vad_parameter alone judges
  // them, and its answer becomes the status.
  return zel::capi::status_of(processor::set_vad_parameter(*context->state, parameter, value));
}

ZEL_API ZelErrorCode zel_vad_context_get_parameter(ZelVadContextHandle* context, uint32_t parameter,
                                                   float* out) noexcept {
  if (context == nullptr || out == nullptr) return ZelErrorCode_NullPointer;
  const auto value = processor::get_vad_parameter(*context->state, parameter);
  // Written only when a value is held: reading *value from a refusal would stop the process. On
  // failure the caller's variable keeps its old content and the status carries the reason.
  if (value) *out = *value;
  return zel::capi::status_of(value);
}

// Reads one relaxed atomic, so it neither waits for other threads nor orders any other data. The
// decision and the probability are separate atomics read by separate calls, so a pair of calls can
// see values from two different moments.
ZEL_API ZelErrorCode zel_vad_context_is_speech_detected(ZelVadContextHandle* context, bool* out) noexcept {
  if (context == nullptr || out == nullptr) return ZelErrorCode_NullPointer;
  *out = context->state->decision.load(std::memory_order_relaxed);
  return ZelErrorCode_Success;
}

ZEL_API ZelErrorCode zel_vad_context_get_raw_vad_probability(ZelVadContextHandle* context,
                                                             float* out) noexcept {
  if (context == nullptr || out == nullptr) return ZelErrorCode_NullPointer;
  *out = context->state->probability.load(std::memory_order_relaxed);
  return ZelErrorCode_Success;
}

// The delay comes from the engine's context and not from the detector state, the same place the
// energy variant reads it from.
ZEL_API ZelErrorCode zel_vad_context_get_prediction_delay(ZelVadContextHandle* context,
                                                          size_t* out) noexcept {
  if (context == nullptr || out == nullptr) return ZelErrorCode_NullPointer;
  *out = context->context->audio_delay.load(std::memory_order_relaxed);
  return ZelErrorCode_Success;
}

ZEL_API ZelErrorCode zel_vad_context_reset(ZelVadContextHandle* context) noexcept {
  if (context == nullptr) return ZelErrorCode_NullPointer;
  // This only raises a request flag; the two stores after it clear the published results, so a
  // query right after the reset reads false and 0 unless a newer result has been stored meanwhile.
  // Being relaxed, the three stores may become visible to another thread in a different order.
  context->context->reset_request.store(true, std::memory_order_relaxed);
  context->state->decision.store(false, std::memory_order_relaxed);
  context->state->probability.store(0.0f, std::memory_order_relaxed);
  return ZelErrorCode_Success;
}

ZEL_API ZelErrorCode zel_energy_vad_context_create(ZelEnergyVadContextHandle** out,
                                                   ZelProcessorHandle* processor) noexcept {
  if (out == nullptr || processor == nullptr) return ZelErrorCode_NullPointer;
  const auto& state = processor->engine->energy_vad_state();
  // The engine has energy-detector state or it does not; without it the request is refused before
  // anything is allocated or switched on.
  if (!state) return ZelErrorCode_ModelTypeUnsupported;
  // From now on the model runs whatever the level or bypass; never cleared.
  return zel::capi::shielded([&] {
    // The unique_ptr owns the handle until release() in the last step, so the caller receives it
    // only once everything before has succeeded.
    auto handle = std::make_unique<ZelEnergyVadContextHandle>(
        ZelEnergyVadContextHandle{state, processor->engine->context()});
    // Repeated for each further context on the same processor, where storing true again changes
    // nothing.
    state->active.store(true, std::memory_order_relaxed);
    *out = handle.release();
    return ZelErrorCode{ZelErrorCode_Success};
  });
}

// Frees the handle only; state->active stays true, so creating a context has a lasting effect on
// the processor.
ZEL_API void zel_energy_vad_context_destroy(ZelEnergyVadContextHandle* context) noexcept { delete context; }

ZEL_API ZelErrorCode zel_energy_vad_context_set_parameter(ZelEnergyVadContextHandle* context,
                                                          uint32_t parameter, float value) noexcept {
  if (context == nullptr) return ZelErrorCode_NullPointer;
  return zel::capi::status_of(processor::set_energy_vad_parameter(*context->state, parameter, value));
}

ZEL_API ZelErrorCode zel_energy_vad_context_get_parameter(ZelEnergyVadContextHandle* context,
                                                          uint32_t parameter, float* out) noexcept {
  if (context == nullptr || out == nullptr) return ZelErrorCode_NullPointer;
  const auto value = processor::get_energy_vad_parameter(*context->state, parameter);
  // As with the model-based getter, a refusal leaves *out untouched.
  if (value) *out = *value;
  return zel::capi::status_of(value);
}

ZEL_API ZelErrorCode zel_energy_vad_context_is_speech_detected(ZelEnergyVadContextHandle* context,
                                                               bool* out) noexcept {
  if (context == nullptr || out == nullptr) return ZelErrorCode_NullPointer;
  *out = context->state->decision.load(std::memory_order_relaxed);
  return ZelErrorCode_Success;
}

ZEL_API ZelErrorCode zel_energy_vad_context_get_prediction_delay(ZelEnergyVadContextHandle* context,
                                                                 size_t* out) noexcept {
  if (context == nullptr || out == nullptr) return ZelErrorCode_NullPointer;
  *out = context->context->audio_delay.load(std::memory_order_relaxed);
  return ZelErrorCode_Success;
}

ZEL_API ZelErrorCode zel_energy_vad_context_reset(ZelEnergyVadContextHandle* context) noexcept {
  if (context == nullptr) return ZelErrorCode_NullPointer;
  // The request flag sits in the energy detector's own state here, while zel_vad_context_reset
  // raises the one in the engine's context. Only the decision is cleared, as these functions
  // expose no probability.
  context->state->reset_request.store(true, std::memory_order_relaxed);
  context->state->decision.store(false, std::memory_order_relaxed);
  return ZelErrorCode_Success;
}

}  // extern "C"
