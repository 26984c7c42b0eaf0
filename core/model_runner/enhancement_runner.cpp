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
    : model_(model), storage_(std::move(storage)), bins_(bins), frames_(frames) {
  using zelmodel::NetworkKind;
  deep_filter_net_ = storage_.network_as<networks::DeepFilterNet>(NetworkKind::DeepFilterNet);
  fast_enhancer_ = storage_.network_as<networks::FastEnhancer>(NetworkKind::FastEnhancer);
  if (storage_.arch() == NetworkKind::Passthrough) {
    network_ = Network::None;
  } else if (deep_filter_net_ != nullptr) {
    network_ = Network::DeepFilterNet;
  } else if (fast_enhancer_ != nullptr) {
    network_ = Network::FastEnhancer;
  }
}

std::string_view EnhancementRunner::id() const noexcept { return model_.id(); }

const zelmodel::ModelMetadata& EnhancementRunner::metadata() const noexcept { return model_.metadata(); }

std::optional<float> EnhancementRunner::run(std::span<Complex> spectrum) {
  // The one decision of a hop: the network resolved when the runner was built.
  switch (network_) {
    case Network::None:
      // No network: the frame and the history stay untouched.
      return std::nullopt;
    case Network::DeepFilterNet: {
      shift_history(storage_.history(), bins_, frames_, spectrum);
      const networks::DeepFilterNetOutput out = deep_filter_net_->forward(
          storage_.arenas(), runners::history_view(storage_.history(), bins_, frames_));
      runners::write_enhanced_frame(spectrum, out.frame);
      if (!out.probabilities) return std::nullopt;
      return runners::first_probability(*out.probabilities);
    }
    case Network::FastEnhancer: {
      shift_history(storage_.history(), bins_, frames_, spectrum);
      const tarvo::TensorMut out = fast_enhancer_->forward(
          storage_.arenas(), runners::history_view(storage_.history(), bins_, frames_));
      runners::write_enhanced_frame(spectrum, out);
      return std::nullopt;
    }
    case Network::Unusable:
      shift_history(storage_.history(), bins_, frames_, spectrum);
      break;
  }
  common::stop(
      "internal error: entered unreachable code: EnhancementRunner new was created with "
      "either a Dfn or FastEnhancer model");
}

void EnhancementRunner::reset() noexcept {
  std::fill(storage_.history().begin(), storage_.history().end(), 0.0f);
  switch (network_) {
    case Network::None:
      return;
    case Network::DeepFilterNet:
      return deep_filter_net_->reset();
    case Network::FastEnhancer:
      return fast_enhancer_->reset();
    case Network::Unusable:
      break;
  }
  common::stop(
      "internal error: entered unreachable code: EnhancementRunner new was created with "
      "valid enhancement model");
}

}  // namespace model_runner
