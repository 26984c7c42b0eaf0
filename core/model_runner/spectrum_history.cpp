#include "model_runner/spectrum_history.h"

#include <algorithm>
#include <cstring>

#include "common/checked.h"
#include "common/stop.h"

namespace model_runner {
namespace {

// Shifts each `frames`-long row of `block` (the last row may be shorter) and appends the
// matching part of the new frame; `part` picks the real (0) or imaginary (1) value.
void shift_block(std::span<float> block, std::size_t frames, std::span<const std::complex<float>> spectrum,
                 int part) noexcept {
  const std::size_t rows = block.size() / frames + (block.size() % frames != 0 ? 1 : 0);
  const std::size_t n = std::min(rows, spectrum.size());
  for (std::size_t r = 0; r < n; ++r) {
    float* row = block.data() + r * frames;
    const std::size_t len = std::min(frames, block.size() - r * frames);
    // One overlapping block move per row and part.
    std::memmove(row, row + 1, (len - 1) * sizeof(float));
    row[len - 1] = part == 0 ? spectrum[r].real() : spectrum[r].imag();
  }
}

}  // namespace

void shift_history(std::span<float> history, std::size_t bins, std::size_t frames,
                   std::span<const std::complex<float>> spectrum) noexcept {
  const auto mid = common::checked_mul(bins, frames);
  if (!mid || *mid > history.size()) common::stop("mid > len");
  if (frames == 0) common::stop("chunk size must be non-zero");
  shift_block(history.first(*mid), frames, spectrum, 0);
  shift_block(history.subspan(*mid), frames, spectrum, 1);
}

}  // namespace model_runner
