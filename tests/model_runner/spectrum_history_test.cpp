// The spectrum history shift, checked against a plain model of the layout: row b of each
// block holds the last `frames` values of bin b, oldest first.

#include "model_runner/spectrum_history.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstddef>
#include <vector>

namespace {

using C = std::complex<float>;

std::vector<C> frame(std::size_t bins, float t) {
  std::vector<C> f(bins);
  for (std::size_t b = 0; b < bins; ++b)
    f[b] = C(t * 10.0f + static_cast<float>(b), -t - 0.5f * static_cast<float>(b));
  return f;
}

TEST(SpectrumHistory, KeepsTheLastFramesOldestFirst) {
  constexpr std::size_t bins = 3;
  constexpr std::size_t frames = 4;
  std::vector<float> history(2 * bins * frames, 0.0f);
  for (int t = 1; t <= 3; ++t) {
    const auto f = frame(bins, static_cast<float>(t));
    model_runner::shift_history(history, bins, frames, f);
  }
  for (std::size_t b = 0; b < bins; ++b) {
    for (std::size_t k = 0; k < frames; ++k) {
      // Column 0 is still the zero of the empty history; columns 1..3 hold frames 1..3.
      const float t = static_cast<float>(k);
      const C expected = k == 0 ? C(0.0f, 0.0f) : frame(bins, t)[b];
      EXPECT_EQ(history[b * frames + k], expected.real()) << "bin " << b << " col " << k;
      EXPECT_EQ(history[bins * frames + b * frames + k], expected.imag()) << "bin " << b << " col " << k;
    }
  }
  // Two more frames push the zero and the first frame out.
  model_runner::shift_history(history, bins, frames, frame(bins, 4.0f));
  model_runner::shift_history(history, bins, frames, frame(bins, 5.0f));
  for (std::size_t b = 0; b < bins; ++b) {
    for (std::size_t k = 0; k < frames; ++k) {
      EXPECT_EQ(history[b * frames + k], frame(bins, static_cast<float>(k + 2))[b].real());
    }
  }
}

TEST(SpectrumHistory, ShiftsOnlyTheRowsBothSidesHave) {
  constexpr std::size_t bins = 4;
  constexpr std::size_t frames = 2;
  std::vector<float> history(2 * bins * frames, 7.0f);
  // A shorter frame leaves the rows of the missing bins untouched.
  const std::vector<C> two = {C(1.0f, 2.0f), C(3.0f, 4.0f)};
  model_runner::shift_history(history, bins, frames, two);
  const std::vector<float> expected = {7, 1, 7, 3, 7, 7, 7, 7,   // real block
                                       7, 2, 7, 4, 7, 7, 7, 7};  // imaginary block
  EXPECT_EQ(history, expected);
  // A longer frame writes nothing past the history.
  std::vector<float> small(2 * 1 * 2 + 1, 0.0f);
  small.back() = 99.0f;
  const std::vector<C> three = {C(1.0f, 2.0f), C(3.0f, 4.0f), C(5.0f, 6.0f)};
  model_runner::shift_history(std::span<float>(small).first(4), 1, 2, three);
  EXPECT_EQ(small, (std::vector<float>{0, 1, 0, 2, 99}));
}

TEST(SpectrumHistory, FrameCountOneReplacesTheColumn) {
  std::vector<float> history(4, 0.0f);
  const std::vector<C> f = {C(1.0f, -1.0f), C(2.0f, -2.0f)};
  model_runner::shift_history(history, 2, 1, f);
  EXPECT_EQ(history, (std::vector<float>{1, 2, -1, -2}));
}

}  // namespace
