#pragma once
// Scripted runners for the engine: a passthrough that leaves the spectrum as it
// is (optionally reporting a fixed speech probability), and a VAD runner that
// plays back a list of probabilities. They count their calls and resets.

#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "processor/runtime_runner.h"

namespace support {

struct RunnerLog {
  std::size_t calls = 0;
  std::size_t resets = 0;
};

class PassthroughRunner final : public zel::EngineRunner {
 public:
  explicit PassthroughRunner(std::shared_ptr<RunnerLog> log = std::make_shared<RunnerLog>(),
                             std::optional<float> probability = std::nullopt)
      : log_(std::move(log)), probability_(probability) {}
  [[nodiscard]] zel::RuntimeKind kind() const noexcept override { return zel::RuntimeKind::Enhancement; }
  std::optional<float> enhance(std::span<std::complex<float>>) noexcept override {
    ++log_->calls;
    return probability_;
  }
  float detect(std::span<const std::complex<float>>) noexcept override { return 0.0f; }
  void reset() noexcept override { ++log_->resets; }

 private:
  std::shared_ptr<RunnerLog> log_;
  std::optional<float> probability_;
};

class ScriptedVadRunner final : public zel::EngineRunner {
 public:
  ScriptedVadRunner(std::vector<float> script, std::shared_ptr<RunnerLog> log = std::make_shared<RunnerLog>())
      : script_(std::move(script)), log_(std::move(log)) {}
  [[nodiscard]] zel::RuntimeKind kind() const noexcept override { return zel::RuntimeKind::Vad; }
  std::optional<float> enhance(std::span<std::complex<float>>) noexcept override { return std::nullopt; }
  float detect(std::span<const std::complex<float>>) noexcept override {
    const float p = script_.empty() ? 0.0f : script_[log_->calls % script_.size()];
    ++log_->calls;
    return p;
  }
  void reset() noexcept override { ++log_->resets; }

 private:
  std::vector<float> script_;
  std::shared_ptr<RunnerLog> log_;
};

}  // namespace support
