#include "model_runner/enhancement_runner.h"

#include <algorithm>
#include <utility>

#include "common/stop.h"
#include "model_runner/spectrum_history.h"

namespace model_runner {

EnhancementRunner::EnhancementRunner(const zelmodel::Model& model, ModelStorage storage, std::size_t bins,
                                     std::size_t frames) noexcept
    : model_(model), storage_(std::move(storage)), bins_(bins), frames_(frames) {}

std::string_view EnhancementRunner::id() const noexcept { return model_.id(); }

const zelmodel::ModelMetadata& EnhancementRunner::metadata() const noexcept { return model_.metadata(); }

std::optional<float> EnhancementRunner::process(std::span<Complex> spectrum) noexcept {
  // No network: the frame and the history stay untouched.
  if (storage_.arch() == ModelArch::Passthrough) return std::nullopt;

  shift_history(storage_.history(), bins_, frames_, spectrum);
  switch (storage_.arch()) {
    case ModelArch::DeepFilterNet:
    case ModelArch::FastEnhancer:
      // The DeepFilterNet and FastEnhancer forward passes plug in here: run the network on
      // the [1, 2, bins, frames] view of the history and write out[0, c, i, 0] back into the
      // frame. Until those networks exist the runtime model builder never makes a storage
      // holding them, so this point cannot be reached.
    default:
      common::stop(
          "internal error: entered unreachable code: EnhancementRunner new was created with "
          "either a Dfn or FastEnhancer model");
  }
}

void EnhancementRunner::reset() noexcept {
  std::fill(storage_.history().begin(), storage_.history().end(), 0.0f);
  switch (storage_.arch()) {
    case ModelArch::Passthrough:
      return;
    case ModelArch::DeepFilterNet:
    case ModelArch::FastEnhancer:
      // Zeroing the networks' GRU states in place plugs in here with the networks (see
      // process); unreachable until then.
    default:
      common::stop(
          "internal error: entered unreachable code: EnhancementRunner new was created with "
          "valid enhancement model");
  }
}

}  // namespace model_runner
