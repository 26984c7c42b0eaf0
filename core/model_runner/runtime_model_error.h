#pragma once
// Why a model was not given a runner: the refusal every step of model_runner answers with, from
// the runner's storage up to RuntimeModel::from_model.

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

namespace model_runner {

// The kind of refusal, and the reason behind it: the network's own text when building it refused
// the record (tarvo::BuildError), else the check of model_runner that refused. The C layer reports
// every kind as status 105 and has no channel for the reason; RuntimeModel::from_model hands both
// to its caller, where tests of creation and the arena-peak tool read them.
class RuntimeModelError {
 public:
  enum class Kind : std::uint8_t {
    // The metadata kind does not accept the network kind.
    UnacceptedPair,
    // The records cannot be built: inconsistent with themselves, or a size derived from them
    // overflows, exceeds what a model may ask for or cannot be allocated.
    InconsistentRecord,
    // The network does not run within the working-memory sizes the file stores (one trial run
    // when the runner is built: see tarvo/arena/arena_trial.h).
    WorkingMemoryTooSmall,
  };
  // The kinds as RuntimeModelError::X, as callers name them.
  static constexpr Kind UnacceptedPair = Kind::UnacceptedPair;
  static constexpr Kind InconsistentRecord = Kind::InconsistentRecord;
  static constexpr Kind WorkingMemoryTooSmall = Kind::WorkingMemoryTooSmall;

  // Building the text may allocate: a refusal happens when a handle is made of a model, never on
  // the audio path.
  RuntimeModelError(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& reason() const noexcept { return reason_; }

  friend bool operator==(const RuntimeModelError& error, Kind kind) noexcept { return error.kind_ == kind; }
  friend std::ostream& operator<<(std::ostream& os, const RuntimeModelError& error) {
    return os << static_cast<int>(error.kind_) << " (" << error.reason_ << ")";
  }

 private:
  Kind kind_;
  std::string reason_;
};

}  // namespace model_runner
