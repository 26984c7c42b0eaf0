#include "model_runner/enhancement_runner.h"

#include <algorithm>
#include <utility>

#include "common/stop.h"
#include "model_runner/runners/frame_io.h"
#include "model_runner/spectrum_history.h"
#include "networks/dfn/deep_filter_net.h"
#include "networks/fast_enhancer/fast_enhancer.h"

namespace model_runner {

EnhancementRunner::EnhancementRunner(const zelmodel::Model& model, ModelStorage storage, std::size_t bins,
                                     std::size_t frames) noexcept
    : model_(model), storage_(std::move(storage)), bins_(bins), frames_(frames) {}

std::string_view EnhancementRunner::id() const noexcept { return model_.id(); }

const zelmodel::ModelMetadata& EnhancementRunner::metadata() const noexcept { return model_.metadata(); }

std::optional<float> EnhancementRunner::run(std::span<Complex> spectrum) {
  // No network: the frame and the history stay untouched.
  if (storage_.arch() == ModelArch::Passthrough) return std::nullopt;

  shift_history(storage_.history(), bins_, frames_, spectrum);
  switch (storage_.arch()) {
    case ModelArch::DeepFilterNet:
      if (auto* network = storage_.network().get<tarvo::DeepFilterNet>()) {
        const tarvo::DeepFilterNetOutput out =
            network->forward(storage_.arenas(), runners::history_view(storage_.history(), bins_, frames_));
        runners::write_enhanced_frame(spectrum, out.frame);
        if (!out.probabilities) return std::nullopt;
        return runners::first_probability(*out.probabilities);
      }
      break;
    case ModelArch::FastEnhancer:
      if (auto* network = storage_.network().get<tarvo::FastEnhancer>()) {
        const tarvo::TensorMut out =
            network->forward(storage_.arenas(), runners::history_view(storage_.history(), bins_, frames_));
        runners::write_enhanced_frame(spectrum, out);
        return std::nullopt;
      }
      break;
    default:
      break;
  }
  common::stop(
      "internal error: entered unreachable code: EnhancementRunner new was created with "
      "either a Dfn or FastEnhancer model");
}

void EnhancementRunner::reset() noexcept {
  std::fill(storage_.history().begin(), storage_.history().end(), 0.0f);
  switch (storage_.arch()) {
    case ModelArch::Passthrough:
      return;
    case ModelArch::DeepFilterNet:
      if (auto* network = storage_.network().get<tarvo::DeepFilterNet>()) return network->reset();
      break;
    case ModelArch::FastEnhancer:
      if (auto* network = storage_.network().get<tarvo::FastEnhancer>()) return network->reset();
      break;
    default:
      break;
  }
  common::stop(
      "internal error: entered unreachable code: EnhancementRunner new was created with "
      "valid enhancement model");
}

}  // namespace model_runner
