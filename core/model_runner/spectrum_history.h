#pragma once
// The spectrum history of a runner: 2 x bins x frames f32, the real block first and the
// imaginary block second, each row-major with one row of `frames` values per bin, oldest
// frame first. The networks see it as a borrowed [1, 2, bins, frames] tensor.

#include <complex>
#include <cstddef>
#include <span>

namespace model_runner {

// Appends one frame: for every bin b below min(spectrum.size(), rows), row b of the real block
// moves one place towards its start (the oldest value drops out) and takes spectrum[b].real()
// as its last value; then the same for the imaginary block. Stops the process with
// "mid > len" when the history holds fewer than bins x frames values and with
// "chunk size must be non-zero" when frames is 0. Allocates nothing.
void shift_history(std::span<float> history, std::size_t bins, std::size_t frames,
                   std::span<const std::complex<float>> spectrum) noexcept;

}  // namespace model_runner
