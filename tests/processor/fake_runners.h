#pragma once
// Scripted runners for the engine: a passthrough that leaves the spectrum as it
// is (optionally reporting a fixed speech probability), a scaling runner whose
// enhanced hop is a fixed multiple of the passthrough's (0 silences it), and a
// VAD runner that plays back a list of probabilities. They count their calls
// and resets.

#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model_runner/model_interface.h"
#include "model_runner/runtime_model.h"
#include "zelmodel/metadata.h"

namespace support {

struct RunnerLog {
  std::size_t calls = 0;
  std::size_t resets = 0;
};

// The identity the scripted runners report; the engine never reads it.
inline const zelmodel::ModelMetadata& scripted_metadata() {
  static const zelmodel::ModelMetadata metadata;
  return metadata;
}

class PassthroughRunner final : public model_runner::EnhancementModelInterface {
 public:
  explicit PassthroughRunner(std::shared_ptr<RunnerLog> log = std::make_shared<RunnerLog>(),
                             std::optional<float> probability = std::nullopt)
      : log_(std::move(log)), probability_(probability) {}
  [[nodiscard]] std::string_view id() const noexcept override { return "scripted-enhancement"; }
  [[nodiscard]] const zelmodel::ModelMetadata& metadata() const noexcept override {
    return scripted_metadata();
  }
  std::optional<float> process(std::span<std::complex<float>>) noexcept override {
    ++log_->calls;
    return probability_;
  }
  void reset() noexcept override { ++log_->resets; }

 private:
  std::shared_ptr<RunnerLog> log_;
  std::optional<float> probability_;
};

// Multiplies every bin by `factor`. The STFT is linear, so the enhanced hop is `factor` times the
// passthrough's: exactly so for a power of two and for 0.
class ScalingRunner final : public model_runner::EnhancementModelInterface {
 public:
  explicit ScalingRunner(float factor, std::optional<float> probability = std::nullopt,
                         std::shared_ptr<RunnerLog> log = std::make_shared<RunnerLog>())
      : factor_(factor), probability_(probability), log_(std::move(log)) {}
  [[nodiscard]] std::string_view id() const noexcept override { return "scripted-scaling"; }
  [[nodiscard]] const zelmodel::ModelMetadata& metadata() const noexcept override {
    return scripted_metadata();
  }
  std::optional<float> process(std::span<std::complex<float>> spectrum) noexcept override {
    ++log_->calls;
    for (auto& bin : spectrum) bin *= factor_;
    return probability_;
  }
  void reset() noexcept override { ++log_->resets; }

 private:
  float factor_;
  std::optional<float> probability_;
  std::shared_ptr<RunnerLog> log_;
};

class ScriptedVadRunner final : public model_runner::VadModelInterface {
 public:
  ScriptedVadRunner(std::vector<float> script, std::shared_ptr<RunnerLog> log = std::make_shared<RunnerLog>())
      : script_(std::move(script)), log_(std::move(log)) {}
  [[nodiscard]] std::string_view id() const noexcept override { return "scripted-vad"; }
  [[nodiscard]] const zelmodel::ModelMetadata& metadata() const noexcept override {
    return scripted_metadata();
  }
  float process(std::span<const std::complex<float>>) noexcept override {
    const float p = script_.empty() ? 0.0f : script_[log_->calls % script_.size()];
    ++log_->calls;
    return p;
  }
  void reset() noexcept override { ++log_->resets; }

 private:
  std::vector<float> script_;
  std::shared_ptr<RunnerLog> log_;
};

// The scripted runners as the engine takes a runner.
inline model_runner::RuntimeModel passthrough_runner(
    std::shared_ptr<RunnerLog> log = std::make_shared<RunnerLog>(),
    std::optional<float> probability = std::nullopt) {
  return model_runner::RuntimeModel(std::make_unique<PassthroughRunner>(std::move(log), probability));
}

inline model_runner::RuntimeModel scaling_runner(float factor,
                                                 std::optional<float> probability = std::nullopt) {
  return model_runner::RuntimeModel(std::make_unique<ScalingRunner>(factor, probability));
}

inline model_runner::RuntimeModel scripted_vad_runner(
    std::vector<float> script, std::shared_ptr<RunnerLog> log = std::make_shared<RunnerLog>()) {
  return model_runner::RuntimeModel(std::make_unique<ScriptedVadRunner>(std::move(script), std::move(log)));
}

}  // namespace support
