// The runtime model behind the engine's runner seam.

#include <variant>

#include "capi/model_glue.h"
#include "model_runner/runtime_model.h"

namespace zel::capi {

namespace {

// Translates between two separate enums that share their enumerator names; a new kind needs a case
// here.
RuntimeKind kind_of(model_runner::RuntimeKind kind) noexcept {
  switch (kind) {
    case model_runner::RuntimeKind::Enhancement:
      return RuntimeKind::Enhancement;
    case model_runner::RuntimeKind::TseEnhancement:
      return RuntimeKind::TseEnhancement;
    case model_runner::RuntimeKind::Vad:
      return RuntimeKind::Vad;
    case model_runner::RuntimeKind::Analysis:
      return RuntimeKind::Analysis;
    case model_runner::RuntimeKind::Enrollment:
      return RuntimeKind::Enrollment;
  }
  // Reached only by a value outside the enumerators above.
  return RuntimeKind::Analysis;
}

// Owns the runtime model and looks up its interfaces once, so that later calls go straight through
// a stored pointer. A null pointer means the model lacks that interface.
class RuntimeModelRunner final : public EngineRunner {
 public:
  // Members are initialized in declaration order, so model_ must stay declared first: the others
  // read from it, and the parameter has already been moved from.
  explicit RuntimeModelRunner(model_runner::RuntimeModel model) noexcept
      : model_(std::move(model)),
        kind_(kind_of(model_.kind())),
        enhancement_(model_.enhancement()),
        tse_(model_.tse_enhancement()),
        vad_(model_.vad()) {}

  [[nodiscard]] RuntimeKind kind() const noexcept override { return kind_; }

  // Needs a model with an enhancement interface; callers choose by kind(), as the pointer is not
  // tested here. The same holds for detect() and the VAD interface.
  std::optional<float> enhance(std::span<std::complex<float>> spectrum) noexcept override {
    return enhancement_->process(spectrum);
  }

  float detect(std::span<const std::complex<float>> spectrum) noexcept override {
    return vad_->process(spectrum);
  }

  void reset() noexcept override {
    if (enhancement_ != nullptr) enhancement_->reset();
    if (vad_ != nullptr) vad_->reset();
  }

  // True only for a TSE model that has no voiceprint yet; a model without that interface answers
  // false.
  [[nodiscard]] bool voiceprint_missing() const noexcept override {
    return tse_ != nullptr && !tse_->voiceprint().has_value();
  }

 private:
  model_runner::RuntimeModel model_;
  RuntimeKind kind_;
  model_runner::EnhancementModelInterface* enhancement_;
  model_runner::TseEnhancementModelInterface* tse_;
  model_runner::VadModelInterface* vad_;
};

}  // namespace

std::unique_ptr<EngineRunner> build_engine_runner(const zelmodel::Model& model) {
  auto built = model_runner::RuntimeModel::from_model(model);
  // from_model returns a variant. Any alternative other than the runtime model becomes a null
  // runner, and its details are dropped.
  auto* runtime = std::get_if<model_runner::RuntimeModel>(&built);
  if (runtime == nullptr) return nullptr;
  return std::make_unique<RuntimeModelRunner>(std::move(*runtime));
}

}  // namespace zel::capi
