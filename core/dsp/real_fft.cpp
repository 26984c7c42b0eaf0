/*
 * Turns real samples into half a spectrum and back through a complex FFT. The constructor fixes
 * the FFT length, twiddle table and scratch size by the parity of n, and the transforms branch on
 * that same parity. The span overloads check sizes and then call the pointer overloads, which do
 * the work. With even n the caller's output buffer doubles as the FFT's working array; with odd n
 * the front of scratch does.
 */
#include "dsp/real_fft.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "common/stop.h"
#include "dsp/fft_lanes.h"

namespace dsp {
namespace {

using namespace fft_lanes;

std::size_t fft_length(std::size_t n) { return n % 2 == 0 ? n / 2 : n; }

}  // namespace

RealFft::RealFft(std::size_t n) : n_(n), fft_(fft_length(n)) {
  if (n == 0) return;
  if (n % 2 == 0) {
    const std::size_t half = n / 2;
    // The table stops at half / 2 because each step of the untangling loops serves k and half - k
    // with one twiddle: n = 16 gives half = 8 and entries 0 to 4.
    for (std::size_t k = 0; k <= half / 2; ++k) {
      const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
      const auto re = static_cast<float>(std::cos(angle)), im = static_cast<float>(std::sin(angle));
      untangle_re_.push_back({re, re});
      untangle_im_.push_back({-im, im});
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
  // The n floats fill half complex slots, leaving the last of the half + 1 bins free until it is
  // set below.
  std::memcpy(output, input, half * sizeof(Cpx));
  fft_.forward(output, scratch);
  // Z[0] holds the sum of the even samples in re and of the odd samples in im. It is copied
  // because output[0] is overwritten before output[half] is computed. For n = 2 and samples 3, 1
  // the bins become 4 and 2.
  const Cpx z0 = output[0];
  output[0] = {z0.re + z0.im, 0.0f};
  output[half] = {z0.re - z0.im, 0.0f};
  // Pairs k and M - k: X[M-k] = conj(E[k] - W^k O[k]); O[k] = -i (Z[k] - conj Z[M-k]) / 2.
  const Cpx* wr = untangle_re_.data();
  const Cpx* wi = untangle_im_.data();
  std::size_t k = 1;
#ifdef DSP_FFT_SSE2
  // The bound keeps the four slots distinct: half = 5 takes 1, 2 and 3, 4 in one step, while half
  // = 4 leaves k = 1 and 2 to the scalar loop.
  for (; 2 * k + 3 <= half; k += 2) {  // k, k + 1 and M - k - 1, M - k are four values
    const V2 a = load2(output + k);
    const V2 b = conj(reverse(load2(output + half - k - 1)));
    const V2 e = scale(add(a, b), 0.5f);
    const V2 o = scale(mul_i(sub(a, b)), -0.5f);
    const V2 wo = twiddle<true>(o, wr + k, wi + k);
    store2(output + k, add(e, wo));
    store2(output + half - k - 1, reverse(conj(sub(e, wo))));
  }
#endif
  for (; k <= half / 2; ++k) {
    const Cpx a = output[k];
    const Cpx b = conj(output[half - k]);
    const Cpx e = scale(add(a, b), 0.5f);
    const Cpx o = scale(mul_i(sub(a, b)), -0.5f);
    const Cpx wo = twiddle<true>(o, wr + k, wi + k);
    output[k] = add(e, wo);
    output[half - k] = conj(sub(e, wo));
  }
}

void RealFft::inverse(const Cpx* input, float* output, Cpx* scratch) const noexcept {
  if (n_ == 0) return;
  if (n_ % 2 != 0) {
    Cpx* full = scratch;
    full[0] = {input[0].re, 0.0f};
    // Rebuilds the full spectrum by conjugate symmetry: n = 5 fills slots 1 and 2 from the input
    // and slots 4 and 3 with their conjugates.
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
  // Nothing is halved here, unlike in forward; that factor of 2 lifts the half-length FFT's gain
  // to n.
  z[0] = {x0 + xm, x0 - xm};
  // Pairs k and M - k: Z[M-k] = conj(E[k]) + i conj(O[k]).
  const Cpx* wr = untangle_re_.data();
  const Cpx* wi = untangle_im_.data();
  std::size_t k = 1;
#ifdef DSP_FFT_SSE2
  for (; 2 * k + 3 <= half; k += 2) {
    const V2 a = load2(input + k);
    const V2 b = conj(reverse(load2(input + half - k - 1)));
    const V2 e = add(a, b);
    const V2 o = twiddle<false>(sub(a, b), wr + k, wi + k);
    store2(z + k, add(e, mul_i(o)));
    store2(z + half - k - 1, reverse(add(conj(e), mul_i(conj(o)))));
  }
#endif
  for (; k <= half / 2; ++k) {
    const Cpx a = input[k];
    const Cpx b = conj(input[half - k]);
    const Cpx e = add(a, b);
    const Cpx o = twiddle<false>(sub(a, b), wr + k, wi + k);
    z[k] = add(e, mul_i(o));
    // At the middle bin, such as k = 2 with half = 4, both formulas address the same slot, so one
    // write is enough.
    if (half - k != k) z[half - k] = add(conj(e), mul_i(conj(o)));
  }
  fft_.backward(z, scratch);
}

}  // namespace dsp
