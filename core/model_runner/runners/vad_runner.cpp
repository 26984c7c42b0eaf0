#include "model_runner/runners/vad_runner.h"

#include <algorithm>
#include <utility>

#include "common/stop.h"
#include "model_runner/runners/frame_io.h"
#include "model_runner/spectrum_history.h"

namespace model_runner::runners {
namespace {

[[noreturn]] void not_a_vad() {
  common::stop("internal error: entered unreachable code: VadRunner new was created with a DfnVad model");
}

}  // namespace

VadRunner::VadRunner(const zelmodel::Model& model, ModelStorage storage, std::size_t bins,
                     std::size_t frames) noexcept
    : model_(model), storage_(std::move(storage)), bins_(bins), frames_(frames) {}

float VadRunner::process(std::span<const Complex> spectrum) noexcept {
  shift_history(storage_.history(), bins_, frames_, spectrum);
  if (storage_.arch() != ModelArch::DfnVad) not_a_vad();
  not_a_vad();
}

void VadRunner::reset() noexcept {
  const auto history = storage_.history();
  std::fill(history.begin(), history.end(), 0.0f);
  if (storage_.arch() != ModelArch::DfnVad) not_a_vad();
}

}  // namespace model_runner::runners
