#pragma once
// The voice-activity runner: one spectrum frame in, the speech probability of the target frame
// out, from a DfnVad network run on the runner's spectrum history.

#include <cstddef>
#include <span>
#include <string_view>

#include "model_runner/model_interface.h"
#include "model_runner/model_storage.h"
#include "zelmodel/model.h"

namespace networks {
class DfnVad;
}

namespace model_runner::runners {

class VadRunner final : public VadModelInterface {
 public:
  // `model` must outlive the runner; `storage` holds a DfnVad (resolved here, checked at every
  // call) and a history of at least 2·bins·frames values.
  VadRunner(const zelmodel::Model& model, ModelStorage storage, std::size_t bins,
            std::size_t frames) noexcept;

  [[nodiscard]] std::string_view id() const noexcept override { return model_.id(); }
  [[nodiscard]] const zelmodel::ModelMetadata& metadata() const noexcept override {
    return model_.metadata();
  }

  // Shifts the frame into the history and returns the speech head's first value.
  float process(std::span<const Complex> spectrum) noexcept override { return run(spectrum); }
  // The same, except that an exhaustion of arenas in trial mode unwinds out of it.
  float run(std::span<const Complex> spectrum);
  // Zeroes the history and the encoder's recurrent state.
  void reset() noexcept override;

  [[nodiscard]] std::size_t bins() const noexcept { return bins_; }
  [[nodiscard]] std::size_t frames() const noexcept { return frames_; }
  [[nodiscard]] const ModelStorage& storage() const noexcept { return storage_; }
  [[nodiscard]] ModelStorage& storage() noexcept { return storage_; }

 private:
  const zelmodel::Model& model_;
  ModelStorage storage_;
  std::size_t bins_;
  std::size_t frames_;
  networks::DfnVad* network_;  // null when the storage holds no DfnVad
};

}  // namespace model_runner::runners
