#include "dsp/real_fft.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "common/stop.h"

namespace dsp {
namespace {

inline Cpx add(Cpx a, Cpx b) { return {a.re + b.re, a.im + b.im}; }
inline Cpx sub(Cpx a, Cpx b) { return {a.re - b.re, a.im - b.im}; }
inline Cpx conj(Cpx a) { return {a.re, -a.im}; }
inline Cpx mul(Cpx a, Cpx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline Cpx mul_conj(Cpx a, Cpx b) { return {a.re * b.re + a.im * b.im, a.im * b.re - a.re * b.im}; }

std::size_t fft_length(std::size_t n) { return n % 2 == 0 ? n / 2 : n; }

}  // namespace

RealFft::RealFft(std::size_t n) : n_(n), fft_(fft_length(n)) {
  if (n == 0) return;
  if (n % 2 == 0) {
    const std::size_t half = n / 2;
    untangle_.resize(half / 2 + 1);
    for (std::size_t k = 0; k < untangle_.size(); ++k) {
      const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
      untangle_[k] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
    }
    scratch_len_ = fft_.scratch_len();
  } else {
    scratch_len_ = n + fft_.scratch_len();
  }
}

void RealFft::forward(std::span<const float> input, std::span<std::complex<float>> output,
                      std::span<std::complex<float>> scratch) const noexcept {
  if (input.size() != n_) common::stop("input must be exactly fft_size");
  if (output.size() != bins()) common::stop("output must be exactly freq_bins");
  if (scratch.size() < scratch_len_) common::stop("scratch buffer is too small");
  forward(input.data(), reinterpret_cast<Cpx*>(output.data()), reinterpret_cast<Cpx*>(scratch.data()));
}

void RealFft::inverse(std::span<const std::complex<float>> input, std::span<float> output,
                      std::span<std::complex<float>> scratch) const noexcept {
  if (input.size() != bins()) common::stop("input must be exactly freq_bins");
  if (output.size() != n_) common::stop("output must be exactly fft_size");
  if (scratch.size() < scratch_len_) common::stop("scratch buffer is too small");
  inverse(reinterpret_cast<const Cpx*>(input.data()), output.data(), reinterpret_cast<Cpx*>(scratch.data()));
}

void RealFft::forward(const float* input, Cpx* output, Cpx* scratch) const noexcept {
  if (n_ == 0) return;
  if (n_ % 2 != 0) {
    Cpx* full = scratch;
    for (std::size_t j = 0; j < n_; ++j) full[j] = {input[j], 0.0f};
    fft_.forward(full, scratch + n_);
    std::memcpy(output, full, bins() * sizeof(Cpx));
    output[0].im = 0.0f;
    return;
  }
  // z[m] = x[2m] + i x[2m+1]; Z = FFT_M(z); X[k] = E[k] + W^k O[k] with
  // E[k] = (Z[k] + conj Z[M-k]) / 2, O[k] = (Z[k] - conj Z[M-k]) / 2i, W = exp(-2 pi i / n).
  const std::size_t half = n_ / 2;
  std::memcpy(output, input, half * sizeof(Cpx));
  fft_.forward(output, scratch);
  const Cpx z0 = output[0];
  output[0] = {z0.re + z0.im, 0.0f};
  output[half] = {z0.re - z0.im, 0.0f};
  for (std::size_t k = 1; k <= half / 2; ++k) {
    const Cpx a = output[k];
    const Cpx b = conj(output[half - k]);
    const Cpx e = {0.5f * (a.re + b.re), 0.5f * (a.im + b.im)};
    const Cpx o = {0.5f * (a.im - b.im), -0.5f * (a.re - b.re)};
    const Cpx wo = mul(o, untangle_[k]);
    // X[M-k] = conj(E[k] - W^k O[k]).
    output[k] = add(e, wo);
    output[half - k] = conj(sub(e, wo));
  }
}

void RealFft::inverse(const Cpx* input, float* output, Cpx* scratch) const noexcept {
  if (n_ == 0) return;
  if (n_ % 2 != 0) {
    Cpx* full = scratch;
    full[0] = {input[0].re, 0.0f};
    for (std::size_t k = 1; k < bins(); ++k) {
      full[k] = input[k];
      full[n_ - k] = conj(input[k]);
    }
    fft_.backward(full, scratch + n_);
    for (std::size_t j = 0; j < n_; ++j) output[j] = full[j].re;
    return;
  }
  // Z[k] = E[k] + i O[k] with E[k] = X[k] + conj X[M-k], O[k] = (X[k] - conj X[M-k]) conj(W^k);
  // the backward FFT of length M then yields n x in the pairs (x[2m], x[2m+1]).
  const std::size_t half = n_ / 2;
  Cpx* z = reinterpret_cast<Cpx*>(output);
  const float x0 = input[0].re, xm = input[half].re;
  z[0] = {x0 + xm, x0 - xm};
  for (std::size_t k = 1; k <= half / 2; ++k) {
    const Cpx a = input[k];
    const Cpx b = conj(input[half - k]);
    const Cpx e = add(a, b);
    const Cpx o = mul_conj(sub(a, b), untangle_[k]);
    // Z[M-k] = conj(E[k]) + i conj(O[k]).
    z[k] = {e.re - o.im, e.im + o.re};
    if (half - k != k) z[half - k] = {e.re + o.im, -e.im + o.re};
  }
  fft_.backward(z, scratch);
}

}  // namespace dsp
