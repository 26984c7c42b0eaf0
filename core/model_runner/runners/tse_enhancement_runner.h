#pragma once
// The target-speaker enhancement runner: a DeepFilterNet conditioned on a stored speaker
// embedding (voiceprint). Without a voiceprint it enhances without speaker conditioning.
//
//   TseEnhancementRunner runner(model, std::move(storage), bins, frames);
//   runner.set_voiceprint({embedding.as_view(), id});  // off the audio path: copies
//   runner.process(frame);                             // per hop, in place

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "model_runner/model_interface.h"
#include "model_runner/owned_network.h"
#include "model_runner/runners/runner_base.h"
#include "networks/dfn/deep_filter_net.h"
#include "tarvo/tensor/tensor.h"

namespace model_runner::runners {

class TseEnhancementRunner final
    : public RunnerBase<TseEnhancementModelInterface, Owned<networks::DeepFilterNet>> {
 public:
  // `storage` holds the DeepFilterNet and a history of at least 2·bins·frames values.
  TseEnhancementRunner(const zelmodel::Model& model, Storage storage, std::size_t bins,
                       std::size_t frames) noexcept
      : RunnerBase(model, std::move(storage), bins), frames_(frames) {}

  std::optional<float> process(std::span<Complex> spectrum) noexcept override { return run(spectrum); }
  // The same, except that an exhaustion of arenas in trial mode unwinds out of it.
  std::optional<float> run(std::span<Complex> spectrum);
  // Zeroes the history and the recurrent states; the voiceprint is kept.
  void reset() noexcept override;

  // Checks, in this order: a target-speaker model (else Rejected), the model's voiceprint id
  // (else IdMismatch), speaker fusion in the DeepFilterNet's record (else Rejected), a
  // [1, embedding] tensor (else Rejected). Only Stored changes the runner.
  VoiceprintUpdate set_voiceprint(Voiceprint voiceprint) override;
  [[nodiscard]] std::optional<std::span<const float>> voiceprint() const noexcept override;

  [[nodiscard]] std::size_t frames() const noexcept { return frames_; }

 private:
  std::size_t frames_;
  std::optional<tarvo::TensorMut> voiceprint_;  // owned [1, embedding], none until stored
};

}  // namespace model_runner::runners
