#pragma once
// Parameter access of the context handles: range checks and single-field loads
// and stores on the shared records. Callable from any thread at any time.
// A value out of range is refused with ParameterOutOfRange and changes nothing.

#include <cstdint>

#include "common/result.h"
#include "processor/detector_state.h"
#include "processor/processor_context.h"
#include "processor/processor_error.h"

namespace processor {

inline constexpr std::uint32_t kProcessorEnhancementLevel = 1;  // every other id is Bypass
inline constexpr std::uint32_t kVadSpeechHold = 0;
inline constexpr std::uint32_t kVadSensitivity = 1;
inline constexpr std::uint32_t kVadMinimumSpeech = 2;  // setters take every id above 1 as this one

[[nodiscard]] common::Result<void, ProcessorError> set_processor_parameter(ProcessorContext& context,
                                                                           std::uint32_t id,
                                                                           float value) noexcept;
[[nodiscard]] float get_processor_parameter(const ProcessorContext& context, std::uint32_t id) noexcept;

[[nodiscard]] common::Result<void, ProcessorError> set_vad_parameter(VadDetectorState& state,
                                                                     std::uint32_t id, float value) noexcept;
// Ids above 2 are refused with ParameterOutOfRange.
[[nodiscard]] common::Result<float, ProcessorError> get_vad_parameter(const VadDetectorState& state,
                                                                      std::uint32_t id) noexcept;

[[nodiscard]] common::Result<void, ProcessorError> set_energy_vad_parameter(EnergyVadState& state,
                                                                            std::uint32_t id,
                                                                            float value) noexcept;
[[nodiscard]] common::Result<float, ProcessorError> get_energy_vad_parameter(const EnergyVadState& state,
                                                                             std::uint32_t id) noexcept;

}  // namespace processor
