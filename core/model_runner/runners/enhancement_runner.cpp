#include "model_runner/runners/enhancement_runner.h"

#include <algorithm>
#include <utility>

#include "common/stop.h"
#include "model_runner/runners/frame_io.h"
#include "model_runner/spectrum_history.h"

namespace model_runner::runners {

EnhancementRunner::EnhancementRunner(const zelmodel::Model& model, ModelStorage storage,
                                     std::size_t bins, std::size_t frames) noexcept
    : model_(model), storage_(std::move(storage)), bins_(bins), frames_(frames) {}

std::optional<float> EnhancementRunner::process(std::span<Complex> spectrum) {
  if (storage_.arch() == ModelArch::Passthrough) return std::nullopt;
  shift_history(storage_.history(), bins_, frames_, spectrum);
  switch (storage_.arch()) {
    default:
      common::stop(
          "internal error: entered unreachable code: EnhancementRunner new was created with "
          "either a Dfn or FastEnhancer model");
  }
}

void EnhancementRunner::reset() {
  const auto history = storage_.history();
  std::fill(history.begin(), history.end(), 0.0f);
  switch (storage_.arch()) {
    case ModelArch::Passthrough:
      return;
    default:
      common::stop(
          "internal error: entered unreachable code: EnhancementRunner new was created with valid "
          "enhancement model");
  }
}

}  // namespace model_runner::runners
