#pragma once
// What the streaming runners share around a network pass: the frame pushed into the spectrum
// history and the borrowed [1, 2, bins, frames] view of it, and reading an enhanced frame and a
// probability back.

#include <cstddef>
#include <optional>
#include <span>

#include "model_runner/model_interface.h"
#include "tarvo/tensor/tensor.h"

namespace model_runner::runners {

// The history as the networks see it: [1, 2, bins, frames] with strides
// [2·bins·frames, bins·frames, frames, 1]. The history must hold 2·bins·frames values.
[[nodiscard]] tarvo::TensorMut history_view(std::span<float> history, std::size_t bins, std::size_t frames);

// Shifts `spectrum` into the history (shift_history) and returns the history's view.
[[nodiscard]] tarvo::TensorMut push_frame(std::span<float> history, std::size_t bins, std::size_t frames,
                                          std::span<const Complex> spectrum);

// spectrum[i] = (out[0, 0, i, 0], out[0, 1, i, 0]) for every i, read through the output's
// strides. An output of another rank, with fewer than two channels or fewer than
// spectrum.size() bins stops the process.
void write_enhanced_frame(std::span<Complex> spectrum, const tarvo::Tensor& out);

// The first value of a probability tensor; an empty one stops the process.
[[nodiscard]] float first_probability(const tarvo::Tensor& probabilities);

}  // namespace model_runner::runners
