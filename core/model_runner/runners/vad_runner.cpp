#include "model_runner/runners/vad_runner.h"

#include <algorithm>
#include <utility>

#include "common/stop.h"
#include "model_runner/runners/frame_io.h"
#include "model_runner/spectrum_history.h"
#include "networks/dfn_vad/dfn_vad.h"

namespace model_runner::runners {
namespace {

networks::DfnVad& checked(networks::DfnVad* network) {
  if (network == nullptr) {
    common::stop("internal error: entered unreachable code: VadRunner new was created with a DfnVad model");
  }
  return *network;
}

}  // namespace

VadRunner::VadRunner(const zelmodel::Model& model, ModelStorage storage, std::size_t bins,
                     std::size_t frames) noexcept
    : model_(model),
      storage_(std::move(storage)),
      bins_(bins),
      frames_(frames),
      network_(storage_.network_as<networks::DfnVad>(zelmodel::NetworkKind::DfnVad)) {}

float VadRunner::run(std::span<const Complex> spectrum) {
  shift_history(storage_.history(), bins_, frames_, spectrum);
  networks::DfnVad& network = checked(network_);
  return network.forward(storage_.arenas(), history_view(storage_.history(), bins_, frames_));
}

void VadRunner::reset() noexcept {
  const auto history = storage_.history();
  std::fill(history.begin(), history.end(), 0.0f);
  checked(network_).reset();
}

}  // namespace model_runner::runners
