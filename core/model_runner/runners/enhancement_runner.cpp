/*
 * Enhances one spectrum frame in place with the network in the storage, if there is one. The frame
 * is shifted into the history, the network reads that whole window, and its output replaces the
 * frame. Only the DeepFilterNet branch can return a probability.
 */
#include "model_runner/runners/enhancement_runner.h"

#include <algorithm>

#include "model_runner/runners/frame_io.h"

namespace model_runner::runners {

std::optional<float> EnhancementRunner::run(std::span<Complex> spectrum) {
  // The one decision of a hop: the network the runner was built with.
  return match(
      storage_.network(),
      [](NoNetwork) -> std::optional<float> {
        // No network: the frame and the history stay untouched.
        return std::nullopt;
      },
      [&](networks::DeepFilterNet& network) -> std::optional<float> {
        // The input must enter the history before write_enhanced_frame overwrites the same span;
        // otherwise later hops would see enhanced frames as their past.
        const networks::DeepFilterNetOutput out =
            network.forward(storage_.arenas(), push_frame(storage_.history(), bins_, frames_, spectrum));
        write_enhanced_frame(spectrum, out.frame);
        if (!out.probabilities) return std::nullopt;
        return first_probability(*out.probabilities);
      },
      [&](networks::FastEnhancer& network) -> std::optional<float> {
        const tarvo::TensorMut out =
            network.forward(storage_.arenas(), push_frame(storage_.history(), bins_, frames_, spectrum));
        write_enhanced_frame(spectrum, out);
        return std::nullopt;
      });
}

void EnhancementRunner::reset() noexcept {
  // Cleared together with the network's state, because old frames could reach the next output
  // through either.
  std::fill(storage_.history().begin(), storage_.history().end(), 0.0f);
  match(
      storage_.network(), [](NoNetwork) {}, [](networks::DeepFilterNet& network) { network.reset(); },
      [](networks::FastEnhancer& network) { network.reset(); });
}

}  // namespace model_runner::runners
