#pragma once
// The voice-activity runner: one spectrum frame in, the speech probability of the target frame
// out, from a DfnVad network run on the runner's spectrum history.

#include <cstddef>
#include <span>
#include <string_view>

#include "model_runner/model_interface.h"
#include "model_runner/owned_network.h"
#include "model_runner/runners/runner_base.h"
#include "networks/dfn_vad/dfn_vad.h"

namespace model_runner::runners {

class VadRunner final : public RunnerBase<VadModelInterface, Owned<networks::DfnVad>> {
 public:
  // `storage` holds the DfnVad and a history of at least 2·bins·frames values.
  VadRunner(const zelmodel::Model& model, Storage storage, std::size_t bins, std::size_t frames) noexcept
      : RunnerBase(model, std::move(storage), bins), frames_(frames) {}

  // Shifts the frame into the history and returns the speech head's first value.
  float process(std::span<const Complex> spectrum) noexcept override { return run(spectrum); }
  // The same, except that an exhaustion of arenas in trial mode unwinds out of it.
  float run(std::span<const Complex> spectrum);
  // Zeroes the history and the encoder's recurrent state.
  void reset() noexcept override;

  [[nodiscard]] std::size_t frames() const noexcept { return frames_; }

 private:
  std::size_t frames_;
};

}  // namespace model_runner::runners
