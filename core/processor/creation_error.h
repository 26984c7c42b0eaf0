#pragma once
// Why a processor, VAD or analyzer pair was not made of a model: the engine's error kind, which
// the C layer maps to its status, and the reason, which the C interface has no channel for but
// the creation's callers and tests read.

#include <ostream>
#include <string>
#include <utility>

#include "processor/processor_error.h"

namespace processor {

// Built only when something is created (the reason may allocate), never on the audio path.
struct CreationError {
  CreationError(ProcessorError error_kind, std::string why) : kind(error_kind), reason(std::move(why)) {}

  ProcessorError kind;
  std::string reason;

  friend bool operator==(const CreationError& error, ProcessorError kind) noexcept {
    return error.kind == kind;
  }
  friend std::ostream& operator<<(std::ostream& os, const CreationError& error) {
    return os << static_cast<int>(error.kind) << " (" << error.reason << ")";
  }
};

// A refusal of a model, status 105 at the C boundary.
[[nodiscard]] inline CreationError refused_model(std::string reason) {
  return CreationError(ProcessorError::ModelTypeUnsupported, std::move(reason));
}

}  // namespace processor
