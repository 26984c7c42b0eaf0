/*
 * Builds a cosine-sum window in single precision and places it in the middle of a zero-filled
 * frame.
 */
#include "dsp/window.h"

#include <cmath>

#include "common/stop.h"

namespace dsp {

std::vector<float> generate_window(std::size_t fft_size, std::size_t window_size, std::uint8_t kind,
                                   bool symmetric) {
  if (window_size < 1 || window_size > fft_size) common::stop("window_size must be in [1, fft_size]");
  std::vector<float> out(fft_size, 0.0f);
  // The division rounds down, so an odd spare zero lands at the end: fft_size 8 with window_size 5
  // gives offset 1, one zero before and two after.
  const std::size_t offset = (fft_size - window_size) / 2;
  // With symmetric set, one point would give period 0 and a phase of 0 / 0, which is NaN.
  if (window_size == 1) {
    out[offset] = 1.0f;
    return out;
  }
  const auto period = static_cast<float>(symmetric ? window_size - 1 : window_size);
  for (std::size_t i = 0; i < window_size; ++i) {
    // The phase is formed in f32 exactly like this so that every build gives the same window.
    const float phi = static_cast<float>(i) * 6.2831855f / period;
    float v;
    if (kind == kWindowHann) {
      v = 0.5f - 0.5f * std::cos(phi);
    } else if (kind == kWindowHamming) {
      v = 0.54f - 0.46f * std::cos(phi);
    } else {
      v = 0.42f - 0.5f * std::cos(phi) + 0.08f * std::cos(2.0f * phi);
    }
    out[offset + i] = v;
  }
  return out;
}

}  // namespace dsp
