#pragma once
// The analyzer runner: a run of spectrum frames in, ten raw analysis scores out. The frames
// become a linear magnitude spectrogram in the storage's buffer, which a SondrelCrnn or an
// ObservabilityUnet reads as [1, 1, T, bins].

#include <cstddef>
#include <span>
#include <string_view>
#include <variant>

#include "model_runner/model_interface.h"
#include "model_runner/owned_network.h"
#include "model_runner/runners/runner_base.h"
#include "networks/observability_unet/observability_unet.h"
#include "networks/sondrel_crnn/sondrel_crnn.h"
#include "tarvo/tensor/tensor.h"

namespace model_runner::runners {

// The networks an analyzer runner drives. An alternative added here needs its branch in `run`
// and `reset` (analyzer_runner.cpp), or the build fails.
using AnalysisNetwork = std::variant<Owned<networks::SondrelCrnn>, Owned<networks::ObservabilityUnet>>;

class AnalyzerRunner final : public RunnerBase<AnalysisModelInterface, AnalysisNetwork> {
 public:
  // `storage` holds the network and a magnitude buffer of bins·max_frames values.
  AnalyzerRunner(const zelmodel::Model& model, Storage storage, std::size_t bins, std::size_t max_frames,
                 std::size_t min_frames) noexcept
      : RunnerBase(model, std::move(storage), bins), min_frames_(min_frames), max_frames_(max_frames) {}

  // Analyses the whole frames of `spectra` (bins values each, oldest first; a trailing partial
  // frame is ignored). More frames than the buffer holds stop the process. Every result
  // depends on its input only.
  AnalysisOutput process(std::span<const Complex> spectra) noexcept override { return run(spectra); }
  // The same, except that an exhaustion of arenas in trial mode unwinds out of it.
  AnalysisOutput run(std::span<const Complex> spectra);
  // Zeroes the CRNN's recurrent state; nothing else.
  void reset() noexcept override;

  [[nodiscard]] std::size_t min_frames() const noexcept { return min_frames_; }
  [[nodiscard]] std::size_t max_frames() const noexcept { return max_frames_; }

 private:
  std::size_t min_frames_;  // the caller enforces it; kept for the record
  std::size_t max_frames_;
};

namespace analysis {

// Writes sqrt(re² + im²) (single precision) of the first T·bins values into `buffer`, T the
// number of whole frames; returns T. Stops on bins = 0 and when the buffer is too short.
std::size_t spectrogram_magnitudes(std::span<const Complex> spectra, std::span<float> buffer,
                                   std::size_t bins);

// The first three values of head 1 and the first seven of head 2, in storage order. A head
// with fewer stops the process.
[[nodiscard]] AnalysisOutput collect_output(const tarvo::Tensor& head1, const tarvo::Tensor& head2);

}  // namespace analysis
}  // namespace model_runner::runners
