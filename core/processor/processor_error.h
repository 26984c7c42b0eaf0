#pragma once
// Error kinds of the real-time engine; the C layer maps them to status codes with
// the one engine error table (capi/processor_error_table.h).

#include <cstdint>

namespace processor {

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

}  // namespace processor
