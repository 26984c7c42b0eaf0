/*
 * Turns complex frames into magnitudes in the storage's buffer, runs whichever of two networks the
 * runner holds on them, and copies ten floats out of its two heads. `run` sizes the tensor by the
 * frame count that the magnitude step returns, so that step comes first. The tensor borrows the
 * buffer, which each call overwrites from the start.
 */
#include "model_runner/runners/analyzer_runner.h"

#include <cmath>
#include <utility>

#include "common/stop.h"

namespace model_runner::runners {
namespace analysis {

std::size_t spectrogram_magnitudes(std::span<const Complex> spectra, std::span<float> buffer,
                                   std::size_t bins) {
  if (bins == 0) common::stop("attempt to divide by zero");
  // Integer division drops a partial frame: 1000 values at 481 bins give 2 frames, and the last 38
  // values are not read.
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
  // Head 2 follows head 1 in the result, so its last value lands in out[9].
  for (std::size_t i = 0; i < 7; ++i) out[3 + i] = head2.at(i);
  return out;
}

}  // namespace analysis

AnalysisOutput AnalyzerRunner::run(std::span<const Complex> spectra) {
  const auto buffer = storage_.history();
  const std::size_t frames = analysis::spectrogram_magnitudes(spectra, buffer, bins_);
  const std::size_t n = frames * bins_;
  // Dense row-major strides: frame t, bin b lies at t · bins_ + b.
  tarvo::TensorMut x = tarvo::TensorMut::from_raw_parts(
      buffer.data(), n, 4, tarvo::Shape{{1, 1, frames, bins_}}, tarvo::Shape{{n, n, bins_, 1}});
  const auto pass = [&](auto& network) {
    const auto heads = network.forward(storage_.arenas(), std::move(x));
    return analysis::collect_output(heads.first, heads.second);
  };
  return match(
      storage_.network(), [&](networks::SondrelCrnn& network) { return pass(network); },
      [&](networks::ObservabilityUnet& network) { return pass(network); });
}

void AnalyzerRunner::reset() noexcept {
  // Only the CRNN carries state from one analysis to the next.
  match(
      storage_.network(), [](networks::SondrelCrnn& network) { network.reset(); },
      [](networks::ObservabilityUnet&) {});
}

}  // namespace model_runner::runners
