/*
 * Carries a single frame into and out of networks that read a window of frames. On the way in, the
 * frame is shifted into the history and that same memory is described as a tensor, without a copy.
 * The view must therefore not outlive the history, and the next push changes what it shows.
 */
#include "model_runner/runners/frame_io.h"

#include "common/checked.h"
#include "common/stop.h"
#include "model_runner/spectrum_history.h"

namespace model_runner::runners {

tarvo::TensorMut history_view(std::span<float> history, std::size_t bins, std::size_t frames) {
  const auto block = common::checked_mul(bins, frames);
  const auto total = block ? common::checked_mul<std::size_t>(*block, 2) : std::nullopt;
  if (!total || *total > history.size()) common::stop("history shorter than its view");
  // With 4 bins and 3 frames the strides are [24, 12, 3, 1], so channel 1, bin 2, frame 1 lies at
  // 12 + 2 · 3 + 1 = 19.
  return tarvo::TensorMut::from_raw_parts(history.data(), *total, 4, tarvo::Shape{{1, 2, bins, frames}},
                                          tarvo::Shape{{*total, *block, frames, 1}});
}

tarvo::TensorMut push_frame(std::span<float> history, std::size_t bins, std::size_t frames,
                            std::span<const Complex> spectrum) {
  shift_history(history, bins, frames, spectrum);
  return history_view(history, bins, frames);
}

void write_enhanced_frame(std::span<Complex> spectrum, const tarvo::Tensor& out) {
  if (out.rank() != 4 || out.dim(1) < 2 || out.dim(2) < spectrum.size()) {
    common::stop("enhanced frame index out of range");
  }
  // Taken from the tensor because a network's output need not be densely packed.
  const std::size_t channel = out.stride(1);
  const std::size_t bin = out.stride(2);
  // Offsets are checked against the output's length by at().
  for (std::size_t i = 0; i < spectrum.size(); ++i) {
    spectrum[i] = Complex(out.at(i * bin), out.at(channel + i * bin));
  }
}

float first_probability(const tarvo::Tensor& probabilities) {
  if (probabilities.numel() == 0) common::stop("speech probability index out of range");
  return probabilities.at(0);
}

}  // namespace model_runner::runners
