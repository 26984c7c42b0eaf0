/*
 * Pushes one spectrum frame into the history and returns the network's result for that window;
 * `reset` clears the history and the network's state together.
 */
#include "model_runner/runners/vad_runner.h"

#include <algorithm>

#include "model_runner/runners/frame_io.h"

namespace model_runner::runners {

float VadRunner::run(std::span<const Complex> spectrum) {
  return storage_.network()->forward(storage_.arenas(),
                                     push_frame(storage_.history(), bins_, frames_, spectrum));
}

void VadRunner::reset() noexcept {
  const auto history = storage_.history();
  std::fill(history.begin(), history.end(), 0.0f);
  storage_.network()->reset();
}

}  // namespace model_runner::runners
