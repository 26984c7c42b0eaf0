#include "model_runner/runners/analyzer_runner.h"

#include <cmath>
#include <type_traits>
#include <utility>

#include "common/stop.h"
#include "networks/observability_unet/observability_unet.h"
#include "networks/sondrel_crnn/sondrel_crnn.h"

namespace model_runner::runners {
namespace analysis {

std::size_t spectrogram_magnitudes(std::span<const Complex> spectra, std::span<float> buffer,
                                   std::size_t bins) {
  if (bins == 0) common::stop("attempt to divide by zero");
  const std::size_t frames = spectra.size() / bins;
  const std::size_t n = frames * bins;  // <= spectra.size(): cannot overflow
  if (n > buffer.size()) common::stop("analysis frames exceed the magnitude buffer");
  for (std::size_t i = 0; i < n; ++i) {
    const float re = spectra[i].real();
    const float im = spectra[i].imag();
    buffer[i] = std::sqrt(re * re + im * im);
  }
  return frames;
}

AnalysisOutput collect_output(const tarvo::Tensor& head1, const tarvo::Tensor& head2) {
  if (head1.numel() < 3 || head2.numel() < 7) common::stop("analysis head index out of range");
  AnalysisOutput out{};
  for (std::size_t i = 0; i < 3; ++i) out[i] = head1.at(i);
  for (std::size_t i = 0; i < 7; ++i) out[3 + i] = head2.at(i);
  return out;
}

}  // namespace analysis

namespace {

[[noreturn]] void not_an_analysis_model() {
  common::stop(
      "internal error: entered unreachable code: AnalyzerRunner was created with an analysis "
      "model");
}

}  // namespace

AnalyzerRunner::Network AnalyzerRunner::resolve(const ModelStorage& storage) noexcept {
  using zelmodel::NetworkKind;
  if (auto* n = storage.network_as<networks::SondrelCrnn>(NetworkKind::SondrelCrnn)) return n;
  if (auto* n = storage.network_as<networks::ObservabilityUnet>(NetworkKind::ObservabilityUnet)) return n;
  return Unusable{};
}

AnalyzerRunner::AnalyzerRunner(const zelmodel::Model& model, ModelStorage storage, std::size_t bins,
                               std::size_t max_frames, std::size_t min_frames) noexcept
    : model_(model),
      storage_(std::move(storage)),
      bins_(bins),
      min_frames_(min_frames),
      max_frames_(max_frames),
      network_(resolve(storage_)) {}

AnalysisOutput AnalyzerRunner::run(std::span<const Complex> spectra) {
  const auto buffer = storage_.history();
  const std::size_t frames = analysis::spectrogram_magnitudes(spectra, buffer, bins_);
  const std::size_t n = frames * bins_;
  tarvo::TensorMut x = tarvo::TensorMut::from_raw_parts(
      buffer.data(), n, 4, tarvo::Shape{{1, 1, frames, bins_}}, tarvo::Shape{{n, n, bins_, 1}});
  return std::visit(
      [&](auto network) -> AnalysisOutput {
        if constexpr (std::is_same_v<decltype(network), Unusable>) {
          not_an_analysis_model();
        } else {
          const auto heads = network->forward(storage_.arenas(), std::move(x));
          return analysis::collect_output(heads.first, heads.second);
        }
      },
      network_);
}

void AnalyzerRunner::reset() noexcept {
  if (auto* const* network = std::get_if<networks::SondrelCrnn*>(&network_)) (*network)->reset();
}

}  // namespace model_runner::runners
