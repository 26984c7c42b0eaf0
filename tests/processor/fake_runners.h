#pragma once
// Scripted runners for the engine: a passthrough that leaves the spectrum as it
// is (optionally reporting a fixed speech probability), a scaling runner whose
// enhanced hop is a fixed multiple of the passthrough's (0 silences it), and a
// VAD runner that plays back a list of probabilities. They count their calls
// and resets. Below them, runners whose answer depends on the spectrum and on
// the hop before it (so an engine that keeps stale state, or forgets to reset
// its runner, answers differently from a fresh one), a target-speaker runner
// whose voiceprint the test places, and an enrollment runner no engine drives.

#include <algorithm>
#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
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

// One hop of memory: every bin becomes X + echo x X_prev, X_prev the bin of the hop before (0 after
// construction or reset()). The speech probability is E / (E + 1) of the hop's input energy E, so
// silence reports 0 and loud hops nearly 1. `bins` is the model's bin count.
class EchoRunner final : public model_runner::EnhancementModelInterface {
 public:
  EchoRunner(std::size_t bins, float echo, std::shared_ptr<RunnerLog> log = std::make_shared<RunnerLog>())
      : previous_(bins), echo_(echo), log_(std::move(log)) {}
  [[nodiscard]] std::string_view id() const noexcept override { return "scripted-echo"; }
  [[nodiscard]] const zelmodel::ModelMetadata& metadata() const noexcept override {
    return scripted_metadata();
  }
  std::optional<float> process(std::span<std::complex<float>> spectrum) noexcept override {
    ++log_->calls;
    float energy = 0.0f;
    const std::size_t n = std::min(spectrum.size(), previous_.size());
    for (std::size_t i = 0; i < n; ++i) {
      const std::complex<float> x = spectrum[i];
      energy += std::norm(x);
      spectrum[i] = x + echo_ * previous_[i];
      previous_[i] = x;
    }
    return energy / (energy + 1.0f);
  }
  void reset() noexcept override {
    ++log_->resets;
    std::fill(previous_.begin(), previous_.end(), std::complex<float>{});
  }

 private:
  std::vector<std::complex<float>> previous_;
  float echo_;
  std::shared_ptr<RunnerLog> log_;
};

// A VAD runner whose probability is m / (m + 1) of the mean m of this hop's and the previous hop's
// spectrum energy (the previous one 0 after construction or reset()).
class EnergyVadRunner final : public model_runner::VadModelInterface {
 public:
  explicit EnergyVadRunner(std::shared_ptr<RunnerLog> log = std::make_shared<RunnerLog>())
      : log_(std::move(log)) {}
  [[nodiscard]] std::string_view id() const noexcept override { return "scripted-energy-vad"; }
  [[nodiscard]] const zelmodel::ModelMetadata& metadata() const noexcept override {
    return scripted_metadata();
  }
  float process(std::span<const std::complex<float>> spectrum) noexcept override {
    ++log_->calls;
    float energy = 0.0f;
    for (const auto& x : spectrum) energy += std::norm(x);
    const float mean = 0.5f * (energy + previous_);
    previous_ = energy;
    return mean / (mean + 1.0f);
  }
  void reset() noexcept override {
    ++log_->resets;
    previous_ = 0.0f;
  }

 private:
  float previous_ = 0.0f;
  std::shared_ptr<RunnerLog> log_;
};

// A target-speaker runner that scales every bin by `factor`, as ScalingRunner does. Its voiceprint
// is whatever the test puts into the shared slot (none while the slot is empty); set_voiceprint
// rejects every offer.
using VoiceprintSlot = std::shared_ptr<std::optional<std::vector<float>>>;

class ScriptedTseRunner final : public model_runner::TseEnhancementModelInterface {
 public:
  ScriptedTseRunner(float factor, VoiceprintSlot voiceprint,
                    std::shared_ptr<RunnerLog> log = std::make_shared<RunnerLog>())
      : factor_(factor), voiceprint_(std::move(voiceprint)), log_(std::move(log)) {}
  [[nodiscard]] std::string_view id() const noexcept override { return "scripted-target-speaker"; }
  [[nodiscard]] const zelmodel::ModelMetadata& metadata() const noexcept override {
    return scripted_metadata();
  }
  std::optional<float> process(std::span<std::complex<float>> spectrum) noexcept override {
    ++log_->calls;
    for (auto& bin : spectrum) bin *= factor_;
    return std::nullopt;
  }
  void reset() noexcept override { ++log_->resets; }
  model_runner::VoiceprintUpdate set_voiceprint(model_runner::Voiceprint) override { return {}; }
  [[nodiscard]] std::optional<std::span<const float>> voiceprint() const noexcept override {
    if (!voiceprint_->has_value()) return std::nullopt;
    return std::span<const float>(**voiceprint_);
  }

 private:
  float factor_;
  VoiceprintSlot voiceprint_;
  std::shared_ptr<RunnerLog> log_;
};

// An enrollment runner: an empty embedding for any frames.
class ScriptedEnrollmentRunner final : public model_runner::EnrollmentModelInterface {
 public:
  [[nodiscard]] std::string_view id() const noexcept override { return "scripted-enrollment"; }
  [[nodiscard]] const zelmodel::ModelMetadata& metadata() const noexcept override {
    return scripted_metadata();
  }
  tarvo::Tensor process(std::span<const std::complex<float>>) override { return {}; }
  void reset() noexcept override {}
};

inline model_runner::RuntimeModel echo_runner(
    std::size_t bins, float echo, std::shared_ptr<RunnerLog> log = std::make_shared<RunnerLog>()) {
  return model_runner::RuntimeModel(std::make_unique<EchoRunner>(bins, echo, std::move(log)));
}

inline model_runner::RuntimeModel energy_vad_runner(
    std::shared_ptr<RunnerLog> log = std::make_shared<RunnerLog>()) {
  return model_runner::RuntimeModel(std::make_unique<EnergyVadRunner>(std::move(log)));
}

inline model_runner::RuntimeModel tse_runner(float factor, VoiceprintSlot voiceprint,
                                             std::shared_ptr<RunnerLog> log = std::make_shared<RunnerLog>()) {
  return model_runner::RuntimeModel(model_runner::Runner(
      std::in_place_type<std::unique_ptr<model_runner::TseEnhancementModelInterface>>,
      std::make_unique<ScriptedTseRunner>(factor, std::move(voiceprint), std::move(log))));
}

inline model_runner::RuntimeModel enrollment_runner() {
  return model_runner::RuntimeModel(std::make_unique<ScriptedEnrollmentRunner>());
}

}  // namespace support
