#pragma once
// The enhancement runner: one spectrum frame in, the enhanced frame out, in place, for models
// whose network is a DeepFilterNet, a FastEnhancer or no network at all (Passthrough).
//
//   EnhancementRunner runner(model, std::move(storage), bins, frames);
//   std::optional<float> p = runner.process(frame);  // frame: bins complex values
//
// The runner keeps the last `frames` frames in its storage's history; the network runs on a
// borrowed view of it, with every intermediate in the storage's arenas.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "model_runner/model_interface.h"
#include "model_runner/model_storage.h"
#include "zelmodel/model.h"

namespace model_runner::runners {

class EnhancementRunner final : public EnhancementModelInterface {
 public:
  // `model` must outlive the runner; `storage` holds a DeepFilterNet, a FastEnhancer or
  // Passthrough (checked at every call) and a history of at least 2·bins·frames values.
  EnhancementRunner(const zelmodel::Model& model, ModelStorage storage, std::size_t bins,
                    std::size_t frames) noexcept;

  [[nodiscard]] std::string_view id() const override { return model_.id(); }
  [[nodiscard]] const zelmodel::ModelMetadata& metadata() const override { return model_.metadata(); }

  // Passthrough returns none and touches nothing. Otherwise the frame is shifted into the
  // history, the network runs on it and the enhanced frame replaces the input; the result is
  // the speech head's probability when the network has one.
  std::optional<float> process(std::span<Complex> spectrum) override;
  // Zeroes the history and the network's recurrent states.
  void reset() override;

  [[nodiscard]] std::size_t bins() const noexcept { return bins_; }
  [[nodiscard]] std::size_t frames() const noexcept { return frames_; }
  [[nodiscard]] const ModelStorage& storage() const noexcept { return storage_; }

 private:
  const zelmodel::Model& model_;
  ModelStorage storage_;
  std::size_t bins_;
  std::size_t frames_;
};

}  // namespace model_runner::runners
