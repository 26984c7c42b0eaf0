#pragma once
// Parameter access of the context handles: range checks and single-field loads
// and stores on the shared records. Callable from any thread at any time.
// Each function returns a C status: 0, or 2 for a value out of range.

#include <cstdint>

#include "processor/detector_state.h"
#include "processor/processor_context.h"

namespace processor {

inline constexpr std::uint32_t kProcessorEnhancementLevel = 1;  // every other id is Bypass
inline constexpr std::uint32_t kVadSpeechHold = 0;
inline constexpr std::uint32_t kVadSensitivity = 1;
inline constexpr std::uint32_t kVadMinimumSpeech = 2;  // setters take every id above 1 as this one

[[nodiscard]] std::uint32_t set_processor_parameter(ProcessorContext& context, std::uint32_t id,
                                                    float value) noexcept;
[[nodiscard]] float get_processor_parameter(const ProcessorContext& context, std::uint32_t id) noexcept;

[[nodiscard]] std::uint32_t set_vad_parameter(VadDetectorState& state, std::uint32_t id,
                                              float value) noexcept;
// Ids above 2 are refused with 2 and `out` is not written.
[[nodiscard]] std::uint32_t get_vad_parameter(const VadDetectorState& state, std::uint32_t id,
                                              float& out) noexcept;

[[nodiscard]] std::uint32_t set_energy_vad_parameter(EnergyVadState& state, std::uint32_t id,
                                                     float value) noexcept;
[[nodiscard]] std::uint32_t get_energy_vad_parameter(const EnergyVadState& state, std::uint32_t id,
                                                     float& out) noexcept;

}  // namespace processor
