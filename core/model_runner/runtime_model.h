#pragma once
// Turns a loaded model into one runner behind its model interface: the only place where a
// metadata kind is paired with a network kind, where the network is built from its record and
// where the runner's working memory is allocated.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/result.h"
#include "model_runner/model_interface.h"
#include "model_runner/model_storage.h"
#include "model_runner/runtime_model_error.h"

namespace model_runner {

// The runner behind the interface of its kind. Which alternative is held is the runtime kind:
// RuntimeModel::from_model decides it once, by pairing the metadata kind with the network kind,
// and the engines built on the runner take it from here instead of deciding again.
using Runner =
    std::variant<std::unique_ptr<EnhancementModelInterface>, std::unique_ptr<TseEnhancementModelInterface>,
                 std::unique_ptr<VadModelInterface>, std::unique_ptr<AnalysisModelInterface>,
                 std::unique_ptr<EnrollmentModelInterface>>;

class RuntimeModel {
 public:
  // A runner behind the interface of its kind, not null (from_model uses it; tests of the engine
  // may wrap a stand-in runner).
  explicit RuntimeModel(Runner runner) noexcept : runner_(std::move(runner)) {}

  // `model` must outlive the result: the runner keeps a reference to it and views its weights.
  [[nodiscard]] static common::Result<RuntimeModel, RuntimeModelError> from_model(
      const zelmodel::Model& model) noexcept;
  // The same with arenas of the given sizes instead of the model's stored ones (the arena-peak
  // tool measures with generous arenas, then confirms the peaks with exact ones).
  [[nodiscard]] static common::Result<RuntimeModel, RuntimeModelError> from_model(
      const zelmodel::Model& model, const ArenaSizes& sizes) noexcept;

  [[nodiscard]] const Runner& runner() const& noexcept { return runner_; }
  // The runner taken out, for the engine that owns it from then on.
  [[nodiscard]] Runner runner() && noexcept { return std::move(runner_); }

  // The runner when it implements `Interface`, else null: get<EnhancementModelInterface>() also
  // serves a target-speaker runner, whose interface extends the enhancement one.
  template <typename Interface>
  [[nodiscard]] Interface* get() const noexcept {
    return std::visit(
        [](const auto& runner) -> Interface* {
          if constexpr (std::is_base_of_v<Interface, typename std::decay_t<decltype(runner)>::element_type>) {
            return runner.get();
          } else {
            return nullptr;
          }
        },
        runner_);
  }
  // The runner as ModelInfo (id and metadata), whatever its kind.
  [[nodiscard]] ModelInfo& info() const noexcept {
    return std::visit([](const auto& runner) -> ModelInfo& { return *runner; }, runner_);
  }

 private:
  Runner runner_;
};

// The hops a model's network holds back from the audio it enhances (networks::held_back_hops of a
// streaming network's record); none for Passthrough and for the networks that give no audio.
[[nodiscard]] std::size_t held_back_hops(const zelmodel::ModelNetwork& network) noexcept;

}  // namespace model_runner
