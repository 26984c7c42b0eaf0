#pragma once
// Turns a loaded model into one runner behind its model interface: the only place where a
// metadata kind is paired with a network kind, where the network is built from its record and
// where the runner's working memory is allocated.

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

#include "model_runner/model_interface.h"
#include "model_runner/model_storage.h"

namespace model_runner {

enum class RuntimeKind : std::uint8_t {
  Enhancement = 0,
  TseEnhancement = 1,
  Vad = 2,
  Analysis = 3,
  Enrollment = 4,
};

// Why a model was not given a runner. The C layer reports every reason as status 105; the
// reason only helps tests and diagnostics.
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

class RuntimeModel {
 public:
  // A runner of the given kind behind its interface (from_model uses it; tests of the engine may
  // wrap a stand-in runner). The runner must implement the interface of `kind`.
  RuntimeModel(RuntimeKind kind, std::unique_ptr<ModelInfo> runner) noexcept
      : kind_(kind), runner_(std::move(runner)) {}

  // `model` must outlive the result: the runner keeps a reference to it and views its weights.
  [[nodiscard]] static std::variant<RuntimeModel, RuntimeModelError> from_model(
      const zelmodel::Model& model) noexcept;
  // The same with arenas of the given sizes instead of the model's stored ones (the arena-peak
  // tool measures with generous arenas, then confirms the peaks with exact ones).
  [[nodiscard]] static std::variant<RuntimeModel, RuntimeModelError> from_model(
      const zelmodel::Model& model, const ArenaSizes& sizes) noexcept;

  [[nodiscard]] RuntimeKind kind() const noexcept { return kind_; }

  // The runner behind its interface; null when the kind differs. enhancement() also serves a
  // target-speaker runner, whose interface extends the enhancement one.
  [[nodiscard]] EnhancementModelInterface* enhancement() const noexcept;
  [[nodiscard]] TseEnhancementModelInterface* tse_enhancement() const noexcept;
  [[nodiscard]] VadModelInterface* vad() const noexcept;
  [[nodiscard]] AnalysisModelInterface* analysis() const noexcept;
  [[nodiscard]] EnrollmentModelInterface* enrollment() const noexcept;
  // The runner as ModelInfo (id and metadata), whatever its kind.
  [[nodiscard]] ModelInfo& info() const noexcept { return *runner_; }

 private:
  RuntimeKind kind_;
  std::unique_ptr<ModelInfo> runner_;
};

}  // namespace model_runner
