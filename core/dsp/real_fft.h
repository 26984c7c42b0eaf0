#pragma once
// Real FFT of any length: forward real-to-complex (n / 2 + 1 bins) and inverse
// complex-to-real, unnormalised (forward then inverse multiplies by n).
//
// An even length runs a complex FFT of n / 2 on the samples taken in pairs and
// untangles the two halves; an odd length runs the complex FFT of n on the real
// samples. The inverse reads only the real part of bin 0 and, for an even length,
// of bin n / 2: a real signal has no imaginary part there.
//
// Plans are made once; execute is const, takes the caller's scratch and never allocates.

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "dsp/complex_fft.h"

namespace dsp {

class RealFft {
 public:
  // n = 0 gives a plan that does nothing.
  explicit RealFft(std::size_t n);

  [[nodiscard]] std::size_t size() const noexcept { return n_; }
  [[nodiscard]] std::size_t bins() const noexcept { return n_ == 0 ? 0 : n_ / 2 + 1; }
  // Complex values of scratch that forward and inverse need.
  [[nodiscard]] std::size_t scratch_len() const noexcept { return scratch_len_; }

  // Checked forms: sizes must be exactly n samples, bins() values and at least
  // scratch_len() values, else the process stops (a broken invariant of the owner).
  void forward(std::span<const float> input, std::span<std::complex<float>> output,
               std::span<std::complex<float>> scratch) const noexcept;
  void inverse(std::span<const std::complex<float>> input, std::span<float> output,
               std::span<std::complex<float>> scratch) const noexcept;

  // Unchecked forms on raw buffers of the sizes above; the buffers must not overlap.
  void forward(const float* input, Cpx* output, Cpx* scratch) const noexcept;
  void inverse(const Cpx* input, float* output, Cpx* scratch) const noexcept;

 private:
  std::size_t n_ = 0;
  std::size_t scratch_len_ = 0;
  ComplexFft fft_;  // length n / 2 (even n) or n (odd n)
  // Even n: w = exp(-2 pi i k / n), k <= n / 4, as {w.re, w.re} and {-w.im, w.im}.
  std::vector<Cpx> untangle_re_;
  std::vector<Cpx> untangle_im_;
};

}  // namespace dsp
