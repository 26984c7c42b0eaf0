/*
 * Checks parameter values against their ranges and loads or stores them in atomic records shared
 * between threads. Both detector kinds go through one pair of templates, and each public setter
 * passes in its own sensitivity range. A stored value does not reach the energy detector by
 * itself: EnhancementPipeline::sync_detectors() has to load it from the record.
 */
#include "processor/contexts.h"

namespace processor {

namespace {

using Stored = common::Result<void, ProcessorError>;
using Read = common::Result<float, ProcessorError>;

constexpr ProcessorError kOutOfRange = ProcessorError::ParameterOutOfRange;
constexpr auto relaxed = std::memory_order_relaxed;

// Inclusive; NaN is outside every range.
bool within(float value, float low, float high) noexcept { return value >= low && value <= high; }

// Shared by both detector kinds: only the sensitivity range differs.
template <typename State>
Stored set_detector(State& state, std::uint32_t id, float value, float sensitivity_low,
                    float sensitivity_high) noexcept {
  if (id == kVadSpeechHold) {
    // The limit is whatever max_hold is at this moment. It is 0 in a fresh record, so only a hold
    // of 0 passes until a limit is stored.
    if (!within(value, 0.0f, state.max_hold.load(relaxed))) return kOutOfRange;
    state.speech_hold.store(value, relaxed);
  } else if (id == kVadSensitivity) {
    if (!within(value, sensitivity_low, sensitivity_high)) return kOutOfRange;
    state.sensitivity.store(value, relaxed);
  } else {
    if (!within(value, 0.0f, 1.0f)) return kOutOfRange;
    state.min_speech.store(value, relaxed);
  }
  return {};
}

template <typename State>
Read get_detector(const State& state, std::uint32_t id) noexcept {
  switch (id) {
    case kVadSpeechHold:
      return state.speech_hold.load(relaxed);
    case kVadSensitivity:
      return state.sensitivity.load(relaxed);
    case kVadMinimumSpeech:
      return state.min_speech.load(relaxed);
    default:
      return kOutOfRange;
  }
}

}  // namespace

Stored set_processor_parameter(ProcessorContext& context, std::uint32_t id, float value) noexcept {
  // Tested before the id is looked at, so bypass also accepts fractions.
  if (!within(value, 0.0f, 1.0f)) return kOutOfRange;
  if (id == kProcessorEnhancementLevel) {
    context.enhancement_level.store(value, relaxed);
  } else {
    // 0.2 switches bypass on and reads back as 1.0.
    context.bypass.store(value > 0.0f, relaxed);
  }
  return {};
}

float get_processor_parameter(const ProcessorContext& context, std::uint32_t id) noexcept {
  if (id == kProcessorEnhancementLevel) return context.enhancement_level.load(relaxed);
  return context.bypass.load(relaxed) ? 1.0f : 0.0f;
}

Stored set_vad_parameter(VadDetectorState& state, std::uint32_t id, float value) noexcept {
  return set_detector(state, id, value, 0.0f, 1.0f);
}

Read get_vad_parameter(const VadDetectorState& state, std::uint32_t id) noexcept {
  return get_detector(state, id);
}

Stored set_energy_vad_parameter(EnergyVadState& state, std::uint32_t id, float value) noexcept {
  // The value is a negative power of ten, so 1 to 15 spans energy thresholds from 0.1 down to
  // 1e-15.
  return set_detector(state, id, value, 1.0f, 15.0f);
}

Read get_energy_vad_parameter(const EnergyVadState& state, std::uint32_t id) noexcept {
  return get_detector(state, id);
}

}  // namespace processor
