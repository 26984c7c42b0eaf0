#pragma once
// Why a model was not given a runner: the reason every refusal of model_runner carries, from the
// runner's storage up to RuntimeModel::from_model.

#include <cstdint>

namespace model_runner {

// The C layer reports every reason as status 105; the reason only helps tests and diagnostics.
enum class RuntimeModelError : std::uint8_t {
  // The metadata kind does not accept the network kind.
  UnacceptedPair,
  // The pair is accepted but this build has no constructor for its network yet.
  NetworkNotBuilt,
  // The records cannot be built: inconsistent with themselves, or a size derived from them
  // overflows, exceeds what a model may ask for or cannot be allocated.
  InconsistentRecord,
  // The network does not run within the working-memory sizes the file stores (one trial run when
  // the runner is built: see tarvo/arena/arena_trial.h).
  WorkingMemoryTooSmall,
};

}  // namespace model_runner
