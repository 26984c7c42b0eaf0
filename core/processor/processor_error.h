#pragma once
// Error kinds of the real-time engine; the C layer maps them to status codes.

#include <cstdint>

namespace zel {

enum class ProcessorError : std::uint8_t {
  ParameterOutOfRange,
  NotInitialized,
  AudioConfigUnsupported,
  AudioConfigMismatch,
  ProcessingNotAllowed,
  Internal,
  ModelTypeUnsupported,
  VoiceprintMissing,
};

// Status code of an error kind (the one table of the C interface).
[[nodiscard]] constexpr std::uint32_t processor_error_status(ProcessorError error) noexcept {
  switch (error) {
    case ProcessorError::ParameterOutOfRange:
      return 2;
    case ProcessorError::NotInitialized:
      return 3;
    case ProcessorError::AudioConfigUnsupported:
      return 4;
    case ProcessorError::AudioConfigMismatch:
      return 5;
    case ProcessorError::ProcessingNotAllowed:
      return 6;
    case ProcessorError::ModelTypeUnsupported:
      return 105;
    case ProcessorError::Internal:
    case ProcessorError::VoiceprintMissing:
      return 7;
  }
  return 7;
}

}  // namespace zel
