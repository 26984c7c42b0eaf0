/*
 * Checks the real and complex transforms against a slow direct DFT computed in double precision.
 * Seeded random signals go through a plan for the length under test, and the largest deviation,
 * relative to the largest expected value, must stay below one tolerance. A forward transform uses
 * the negative exponent sign and an inverse the positive one, and neither scales, so a round trip
 * multiplies by the length. Callers supply the scratch space, sized by the plan.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/complex_fft.h"
#include "dsp/real_fft.h"

namespace {

using cd = std::complex<double>;
using cf = std::complex<float>;

// Naive DFT in double with exactly reduced angles: the oracle.
// Outputs 0 .. count - 1 (all n by default).
std::vector<cd> naive_dft(const std::vector<cd>& x, int sign, std::size_t count = SIZE_MAX) {
  const std::size_t n = x.size();
  std::vector<cd> roots(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double a = sign * 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    roots[k] = {std::cos(a), std::sin(a)};
  }
  std::vector<cd> out(std::min(n, count));
  for (std::size_t j = 0; j < out.size(); ++j) {
    cd acc = 0.0;
    // idx is j * k mod n, kept by addition so that the angle never grows beyond one turn. Since j
    // < n, one subtraction is enough: for n = 8 and j = 3 it runs 0, 3, 6, 1, 4, 7, 2, 5.
    std::size_t idx = 0;
    for (std::size_t k = 0; k < n; ++k) {
      acc += x[k] * roots[idx];
      idx += j;
      if (idx >= n) idx -= n;
    }
    out[j] = acc;
  }
  return out;
}

// The fixed seed makes a failure repeatable. Callers add different offsets to n so that their
// signals differ for the same length.
std::vector<float> random_signal(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

// max |got - want| / max |want|: float rounding grows slowly with log n.
template <typename Got, typename Want>
double relative_error(const Got& got, const Want& want, std::size_t count) {
  double err = 0.0, ref = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    err = std::max(err, std::abs(cd(got[i]) - cd(want[i])));
    ref = std::max(ref, std::abs(cd(want[i])));
  }
  // Dividing by the peak, not bin by bin, keeps a bin near zero from turning ordinary rounding
  // into a huge ratio. An all-zero reference gives the absolute error instead of a division by
  // zero.
  return ref == 0.0 ? err : err / ref;
}

// Measured worst case is about 3.5e-7; twiddles rounded through f32 arithmetic would exceed this.
constexpr double kTolerance = 1e-6;

// All lengths to 512 cover odd, even, prime and composite sizes. The larger ones include pure
// powers such as 2187 = 3^7 and 3125 = 5^5, the prime 3833, and 1411 = 17 * 83.
std::vector<std::size_t> test_lengths() {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 1; n <= 512; ++n) lengths.push_back(n);
  for (std::size_t n :
       {441u, 640u, 882u, 960u, 1411u, 1764u, 1920u, 2048u, 2187u, 3125u, 3833u, 3840u, 4096u, 6144u})
    lengths.push_back(n);
  return lengths;
}

TEST(RealFft, ForwardMatchesNaiveDft) {
  for (std::size_t n : test_lengths()) {
    const std::vector<float> x = random_signal(n, static_cast<unsigned>(n));
    const dsp::RealFft plan(n);
    ASSERT_EQ(plan.bins(), n / 2 + 1);
    std::vector<cf> out(plan.bins(), cf(NAN, NAN));
    std::vector<cf> scratch(plan.scratch_len());
    plan.forward(x, out, scratch);
    const std::vector<cd> want = naive_dft(std::vector<cd>(x.begin(), x.end()), -1, plan.bins());
    ASSERT_LT(relative_error(out, want, plan.bins()), kTolerance) << "n = " << n;
    // Compared exactly, not within the tolerance: the DC bin of a real signal is a plain sum and
    // has no imaginary part. The same holds below for the Nyquist bin, which exists only for an
    // even length.
    ASSERT_EQ(out[0].imag(), 0.0f) << "n = " << n;
    if (n % 2 == 0) {
      ASSERT_EQ(out.back().imag(), 0.0f) << "n = " << n;
    }
  }
}

// The inverse against the naive inverse of the Hermitian extension, with garbage in the
// imaginary parts that a real signal cannot have (DC, and Nyquist for an even length).
TEST(RealFft, InverseMatchesNaiveDftAndIgnoresImpossibleImaginaryParts) {
  for (std::size_t n : test_lengths()) {
    const dsp::RealFft plan(n);
    const std::size_t bins = plan.bins();
    const std::vector<float> re = random_signal(bins, static_cast<unsigned>(n) + 1000);
    const std::vector<float> im = random_signal(bins, static_cast<unsigned>(n) + 2000);
    std::vector<cf> in(bins);
    for (std::size_t k = 0; k < bins; ++k) in[k] = {re[k], im[k]};
    std::vector<cd> full(n);
    for (std::size_t k = 0; k < bins; ++k) {
      full[k] = cd(in[k]);
      // The upper half mirrors the lower as conjugates: for n = 8, bins 1, 2, 3 fill 7, 6, 5. The
      // modulo sends k = 0 to itself instead of one past the end.
      full[(n - k) % n] = std::conj(cd(in[k]));
    }
    // DC and, for an even length, bin n / 2 are their own mirrors, so the loop left a conjugate
    // with a random imaginary part there. Keeping only the real part states what the plan must
    // compute from the same input.
    full[0] = in[0].real();
    if (n % 2 == 0) full[n / 2] = in[n / 2].real();
    const std::vector<cd> want = naive_dft(full, +1);
    std::vector<float> out(n, NAN);
    std::vector<cf> scratch(plan.scratch_len());
    plan.inverse(in, out, scratch);
    ASSERT_LT(relative_error(out, want, n), kTolerance) << "n = " << n;
  }
}

TEST(RealFft, RoundTripReturnsNTimesTheInput) {
  for (std::size_t n : test_lengths()) {
    const std::vector<float> x = random_signal(n, static_cast<unsigned>(n) + 3000);
    const dsp::RealFft plan(n);
    std::vector<cf> spectrum(plan.bins());
    std::vector<cf> scratch(plan.scratch_len());
    std::vector<float> back(n);
    plan.forward(x, spectrum, scratch);
    plan.inverse(spectrum, back, scratch);
    // Neither direction divides by n, so for n = 4 a sample of 0.5 comes back as 2.0 before this
    // step.
    for (float& v : back) v /= static_cast<float>(n);
    ASSERT_LT(relative_error(back, x, n), kTolerance) << "n = " << n;
  }
}

TEST(ComplexFft, BothDirectionsMatchNaiveDft) {
  for (std::size_t n : {1u, 2u, 3u, 7u, 12u, 17u, 31u, 37u, 83u, 97u, 360u, 1411u, 3833u}) {
    const dsp::ComplexFft plan(n);
    // Pins which algorithm is chosen. Lengths 17 and 31 do without Bluestein, while 37 and larger
    // primes use it, as does 1411 through its factor 83; 360 has only the factors 2, 3 and 5.
    EXPECT_EQ(plan.uses_bluestein(), n == 37 || n == 83 || n == 97 || n == 1411 || n == 3833) << n;
    const std::vector<float> re = random_signal(n, static_cast<unsigned>(n) + 4000);
    const std::vector<float> im = random_signal(n, static_cast<unsigned>(n) + 5000);
    std::vector<cd> x(n);
    for (std::size_t k = 0; k < n; ++k) x[k] = {re[k], im[k]};
    for (int sign : {-1, +1}) {
      // The transform overwrites its data, so each direction starts from a fresh copy of the
      // input.
      std::vector<dsp::Cpx> data(n);
      for (std::size_t k = 0; k < n; ++k) data[k] = {re[k], im[k]};
      std::vector<dsp::Cpx> scratch(plan.scratch_len());
      sign < 0 ? plan.forward(data.data(), scratch.data()) : plan.backward(data.data(), scratch.data());
      std::vector<cf> got(n);
      for (std::size_t k = 0; k < n; ++k) got[k] = {data[k].re, data[k].im};
      ASSERT_LT(relative_error(got, naive_dft(x, sign), n), kTolerance) << "n = " << n << " sign " << sign;
    }
  }
}

// Length 0 has no bins, although n / 2 + 1 would give 1. Both directions must accept empty spans,
// scratch included.
TEST(RealFft, ZeroLengthPlanDoesNothing) {
  const dsp::RealFft plan(0);
  EXPECT_EQ(plan.bins(), 0u);
  plan.forward(std::span<const float>{}, std::span<cf>{}, std::span<cf>{});
  plan.inverse(std::span<const cf>{}, std::span<float>{}, std::span<cf>{});
}

}  // namespace
