/*
 * Checks the window generator and an STFT that runs at the caller's sample rate but exchanges
 * spectra in the bin layout of a model with its own rate. Windows are compared with written-out
 * values and formulas; the STFT is checked first for geometry and refusals, then for window
 * overlap, then on whole signals. Signal tests feed consecutive hops to one object, because input
 * history and the overlap tail carry over between calls, and round_trip() does this with the
 * spectrum left alone. Expected signals and spectra are worked out independently, largely in
 * double precision, and compared within a tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/virtual_rate_stft.h"
#include "dsp/window.h"
#include "support/refusal.h"

namespace {

using cf = std::complex<float>;

// Both models use 20 ms frames with a 10 ms hop at their own rate: 960 and 480 samples at 48000,
// 320 and 160 at 16000.
const dsp::StftShape kModel48k{960, 960, 480, dsp::kWindowHann, false};
const dsp::StftShape kModel16k{320, 320, 160, dsp::kWindowHann, false};
constexpr std::uint32_t kRates[] = {8000, 11025, 16000, 22050, 44100, 48000, 96000, 192000};

TEST(Window, SmallHannTable) {
  struct Case {
    std::size_t fft, size;
    bool symmetric;
    std::vector<float> want;
  };
  // The periodic window divides by 4 and so peaks at exactly 1; the symmetric one divides by 3,
  // which gives 0.75 twice. A window of one sample is 1, not the 0 of the formula. With size 4 in
  // 7 the offset (7 - 4) / 2 is cut to 1, so the odd spare zero lands at the end.
  const Case cases[] = {
      {4, 4, false, {0.0f, 0.5f, 1.0f, 0.5f}},
      {4, 4, true, {0.0f, 0.75f, 0.75f, 0.0f}},
      {5, 1, false, {0.0f, 0.0f, 1.0f, 0.0f, 0.0f}},
      {7, 4, false, {0.0f, 0.0f, 0.5f, 1.0f, 0.5f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    const std::vector<float> w = dsp::generate_window(c.fft, c.size, dsp::kWindowHann, c.symmetric);
    ASSERT_EQ(w.size(), c.want.size());
    for (std::size_t i = 0; i < w.size(); ++i)
      EXPECT_NEAR(w[i], c.want[i], 1e-7f) << c.fft << "/" << c.size << " at " << i;
  }
}

TEST(Window, KindsFollowTheirFormulas) {
  constexpr std::size_t n = 16;
  for (int kind_value : {0, 1, 2, 9}) {
    const auto kind = static_cast<std::uint8_t>(kind_value);
    for (bool symmetric : {false, true}) {
      const std::vector<float> w = dsp::generate_window(n, n, kind, symmetric);
      // For 16 samples the periodic form divides by 16 and the symmetric one by 15, which brings
      // its last sample back to the value of the first.
      const double period = symmetric ? n - 1 : n;
      for (std::size_t i = 0; i < n; ++i) {
        const double phi = 2.0 * std::numbers::pi * static_cast<double>(i) / period;
        // The Blackman formula is the default here: kind 2 keeps it, and so does 9, which pins
        // down that an unknown kind falls back to Blackman.
        double want = 0.42 - 0.5 * std::cos(phi) + 0.08 * std::cos(2.0 * phi);
        if (kind == 0) want = 0.5 - 0.5 * std::cos(phi);
        if (kind == 1) want = 0.54 - 0.46 * std::cos(phi);
        EXPECT_NEAR(w[i], want, 1e-6) << int(kind) << " " << symmetric << " " << i;
      }
    }
  }
}

TEST(Window, ShortWindowIsCentredAmongZeros) {
  // 960 - 768 leaves 192 zeros, 96 on each side. The middle must equal the bare window bit for
  // bit, since centring only moves samples.
  const std::vector<float> w = dsp::generate_window(960, 768, dsp::kWindowHann, false);
  const std::vector<float> bare = dsp::generate_window(768, 768, dsp::kWindowHann, false);
  for (std::size_t i = 0; i < 96; ++i) {
    EXPECT_EQ(w[i], 0.0f);
    EXPECT_EQ(w[959 - i], 0.0f);
  }
  for (std::size_t i = 0; i < 768; ++i) ASSERT_EQ(w[96 + i], bare[i]);
}

TEST(VirtualRateStft, GeometryTable) {
  struct Case {
    dsp::StftShape shape;
    std::uint32_t rate, model_rate;
    std::size_t t, h, window, caller_bins, model_bins, shared;
    float fwd, inv;
  };
  // Sizes scale by rate / model_rate and are cut to whole samples: at 22050 Hz the 48 kHz model
  // gets 960 * 22050 / 48000 = 441 and a hop of 220, from 220.5. Bins are size / 2 + 1, and the
  // shared bins are the smaller of the two bin counts.
  const Case cases[] = {
      {kModel16k, 48000, 16000, 960, 480, 960, 481, 161, 161, 1.0f / 3.0f, 3.0f},
      {kModel16k, 8000, 16000, 160, 80, 160, 81, 161, 81, 2.0f, 0.5f},
      {kModel48k, 22050, 48000, 441, 220, 441, 221, 481, 221, 960.0f / 441.0f, 441.0f / 960.0f},
      {{960, 768, 480, 0, false}, 48000, 48000, 960, 480, 768, 481, 481, 481, 1.0f, 1.0f},
      // r * W < R: the window shrinks to one sample.
      {{960, 1, 480, 0, false}, 8000, 48000, 160, 80, 1, 81, 481, 81, 6.0f, 1.0f / 6.0f},
      // A window far longer than the FFT (r * W overflows) is clamped to t.
      {{960, SIZE_MAX / 2, 480, 0, false}, 48000, 48000, 960, 480, 960, 481, 481, 481, 1.0f, 1.0f},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(dsp::VirtualRateStft::check(c.shape, c.rate, c.model_rate));
    const dsp::VirtualRateStft stft(c.shape, c.rate, c.model_rate);
    EXPECT_EQ(stft.fft_size(), c.t);
    EXPECT_EQ(stft.hop_size(), c.h);
    EXPECT_EQ(stft.window_size(), c.window);
    EXPECT_EQ(stft.caller_bins(), c.caller_bins);
    EXPECT_EQ(stft.model_bins(), c.model_bins);
    EXPECT_EQ(stft.shared_bins(), c.shared);
    // With F the model's FFT size the scales are F / t and t / F. The first gives the model the
    // level it would see at its own rate, the second undoes it.
    EXPECT_FLOAT_EQ(stft.forward_scale(), c.fwd);
    EXPECT_FLOAT_EQ(stft.inverse_scale(), c.inv);
  }
}

TEST(VirtualRateStft, CheckRefusesUnusableConfigurations) {
  struct Case {
    dsp::StftShape shape;
    std::uint32_t rate, model_rate;
    dsp::StftError want;
  };
  // Small sizes vanish when scaled by 8000 / 48000. 4 becomes 0, and so does its hop of 2, so this
  // row also fixes that the FFT size is reported first. 64 becomes 10 while its hop of 4 becomes
  // 0. A hop longer than the frame is refused as well, and an FFT size that overflows is an error,
  // unlike an overlong window, which is clamped.
  const Case cases[] = {
      {kModel48k, 0, 48000, dsp::StftError::SampleRateZero},
      {kModel48k, 48000, 0, dsp::StftError::SampleRateZero},
      {{4, 4, 2, 0, false}, 8000, 48000, dsp::StftError::FftSizeZero},
      {{64, 64, 4, 0, false}, 8000, 48000, dsp::StftError::HopOutOfRange},
      {{320, 320, 400, 0, false}, 16000, 16000, dsp::StftError::HopOutOfRange},
      {{SIZE_MAX / 2, 960, 480, 0, false}, 48000, 48000, dsp::StftError::SizeOverflow},
  };
  for (const Case& c : cases)
    EXPECT_EQ(support::refusal(dsp::VirtualRateStft::check(c.shape, c.rate, c.model_rate)), c.want);
}

TEST(VirtualRateStft, AnalysisTimesSynthesisOverlapAddsToOneOverT) {
  for (std::uint32_t rate : kRates) {
    const dsp::VirtualRateStft stft(kModel48k, rate, 48000);
    const std::size_t t = stft.fft_size(), h = stft.hop_size();
    // Each output phase j must add up by itself. At 22050 Hz t is 441 and h is 220, so phase 0 has
    // three terms (0, 220, 440) and the others two; a plain half-overlap formula would be wrong
    // there.
    for (std::size_t j = 0; j < h; ++j) {
      double sum = 0.0;
      for (std::size_t i = j; i < t; i += h)
        sum += double(stft.analysis_window()[i]) * stft.synthesis_window()[i];
      // The target is 1 / t because forward and inverse FFT together multiply by t, and the
      // synthesis window is where that factor is taken out.
      ASSERT_NEAR(sum * double(t), 1.0, 1e-5) << rate << " phase " << j;
    }
  }
}

// The fixed seed makes a failing run repeatable. The samples fill the whole band, so this input
// suits only round trips in which no bins are dropped.
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

// Sum of sines below 80 % of the given Nyquist frequency.
std::vector<float> band_limited(std::size_t n, double rate, double nyquist) {
  std::vector<float> x(n, 0.0f);
  const double freqs[] = {0.05, 0.23, 0.41, 0.62, 0.8};
  for (std::size_t f = 0; f < 5; ++f) {
    // Radians per sample. For a Nyquist frequency of 8000 at 48000 Hz the top sine is 6400 Hz, or
    // 2 pi * 0.133. Five sines of amplitude 0.2 keep the sum within -1 to 1.
    const double w = 2.0 * std::numbers::pi * freqs[f] * nyquist / rate;
    for (std::size_t i = 0; i < n; ++i) x[i] += static_cast<float>(0.2 * std::sin(w * double(i) + double(f)));
  }
  return x;
}

// Runs whole hops through forward and inverse without touching the spectrum.
std::vector<float> round_trip(dsp::VirtualRateStft& stft, const std::vector<float>& in) {
  const std::size_t h = stft.hop_size();
  std::vector<float> out(in.size());
  std::vector<cf> spectrum(stft.model_bins());
  // Samples after the last whole hop are not processed and stay 0 in the output. The object is not
  // reset here, so a second call continues from the state of the first.
  for (std::size_t pos = 0; pos + h <= in.size(); pos += h) {
    stft.forward(std::span(in).subspan(pos, h), spectrum);
    stft.inverse(spectrum, std::span(out).subspan(pos, h));
  }
  return out;
}

TEST(VirtualRateStft, RoundTripDelaysByFftMinusHopAtEveryRate) {
  struct Model {
    dsp::StftShape shape;
    std::uint32_t rate;
  };
  for (const Model& model : {Model{kModel48k, 48000}, Model{kModel16k, 16000}}) {
    for (std::uint32_t rate : kRates) {
      dsp::VirtualRateStft stft(model.shape, rate, model.rate);
      // A sample is complete only after the last frame that covers it has been added, hence the
      // delay of t - h: 480 at 48000 Hz, 221 at 22050 Hz for the 48 kHz model.
      const std::size_t t = stft.fft_size(), h = stft.hop_size(), delay = t - h;
      const std::size_t n = h * 12;
      // Above the model's rate only content below the model's Nyquist frequency survives.
      const std::vector<float> in =
          rate <= model.rate ? noise(n, rate) : band_limited(n, rate, model.rate / 2.0);
      const std::vector<float> out = round_trip(stft, in);
      // Above the model's rate the onset of the signal (broadband) is band-limited too: skip it.
      const std::size_t settled = rate <= model.rate ? 0 : 2 * t;
      double err = 0.0;
      for (std::size_t i = settled; i < n; ++i) {
        // The first samples must be silence, so a wrong delay or leftovers in a new object fail as
        // well.
        const float want = i >= delay ? in[i - delay] : 0.0f;
        err = std::max(err, double(std::abs(out[i] - want)));
      }
      EXPECT_LT(err, 1e-4) << "model " << model.rate << " at " << rate << " (t = " << t << ", h = " << h
                           << ")";
    }
  }
}

// forward() against its definition in double precision: the last t inputs times the
// analysis window, a naive DFT, the forward scale, zeros past the shared bins.
TEST(VirtualRateStft, ForwardMatchesADirectDft) {
  for (std::uint32_t rate : {8000u, 22050u, 48000u, 96000u}) {
    dsp::VirtualRateStft stft(kModel16k, rate, 16000);
    const std::size_t t = stft.fft_size(), h = stft.hop_size();
    const std::vector<float> in = noise(3 * h, rate + 1);
    std::vector<cf> spectrum(stft.model_bins());
    for (std::size_t pos = 0; pos < in.size(); pos += h)
      stft.forward(std::span(in).subspan(pos, h), spectrum);
    std::vector<double> frame(t, 0.0);
    for (std::size_t i = 0; i < t; ++i) {
      // Index of the frame's sample i in the input. A negative one would keep the 0 of a fresh
      // history, but three hops exceed t at these rates: at 22050 Hz it starts at 660 - 441 = 219.
      const std::ptrdiff_t src = static_cast<std::ptrdiff_t>(in.size()) - static_cast<std::ptrdiff_t>(t) +
                                 static_cast<std::ptrdiff_t>(i);
      if (src >= 0) frame[i] = double(in[static_cast<std::size_t>(src)]) * stft.analysis_window()[i];
    }
    const double scale = 320.0 / double(t);
    double err = 0.0, ref = 0.0;
    for (std::size_t k = 0; k < stft.model_bins(); ++k) {
      std::complex<double> want = 0.0;
      if (k < stft.shared_bins()) {
        for (std::size_t i = 0; i < t; ++i) {
          // The exponential repeats every t steps, so reducing i * k first changes nothing in
          // theory and keeps the angle small and precise.
          const double a = -2.0 * std::numbers::pi * double((i * k) % t) / double(t);
          want += frame[i] * std::complex<double>(std::cos(a), std::sin(a));
        }
        want *= scale;
      }
      // Bins past the shared ones are compared with 0, so anything left in them counts as an
      // error.
      err = std::max(err, std::abs(want - std::complex<double>(spectrum[k])));
      ref = std::max(ref, std::abs(want));
    }
    EXPECT_LT(err / ref, 1e-6) << rate;
  }
}

TEST(VirtualRateStft, ContentAboveTheModelsNyquistIsRemoved) {
  dsp::VirtualRateStft stft(kModel16k, 48000, 16000);
  std::vector<float> in(480 * 12);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = std::sin(2.0f * std::numbers::pi_v<float> * 12000.0f * float(i) / 48000.0f);
  const std::vector<float> out = round_trip(stft, in);
  // At 48 kHz bins are 50 Hz wide and the tone sits in bin 240, past the 161 shared ones. The
  // first frame is half silence, so its onset spreads over all bins; its output ends at sample
  // 959, where the check takes over.
  for (std::size_t i = 960; i < out.size(); ++i) ASSERT_NEAR(out[i], 0.0f, 1e-3f) << i;
}

TEST(VirtualRateStft, ForwardKeepsTheModelsBinLayoutAndLevel) {
  // A 1 kHz sine sits in bin 20 of the 16 kHz model (50 Hz bins) at every rate, at the same level.
  for (std::uint32_t rate : {8000u, 16000u, 48000u}) {
    dsp::VirtualRateStft stft(kModel16k, rate, 16000);
    // Filled with NaN so that a bin forward() leaves unwritten fails the comparisons below.
    std::vector<cf> spectrum(stft.model_bins(), cf(NAN, NAN));
    std::vector<float> hop(stft.hop_size());
    // Four hops are more than a whole frame, so the last spectrum holds no initial silence. Adding
    // pos keeps the phase continuous from hop to hop.
    for (std::size_t pos = 0; pos < 4 * stft.hop_size(); pos += stft.hop_size()) {
      for (std::size_t i = 0; i < hop.size(); ++i)
        hop[i] = std::cos(2.0f * std::numbers::pi_v<float> * 1000.0f * float(pos + i) / float(rate));
      stft.forward(hop, spectrum);
    }
    // Periodic Hann over the whole frame: the peak is amplitude * t / 4, scaled by F / t.
    EXPECT_NEAR(std::abs(spectrum[20]), 320.0f / 4.0f, 0.01f) << rate;
    // Runs only for 8000 Hz, where 81 of 161 bins are shared; at the other rates all model bins
    // are.
    for (std::size_t k = stft.shared_bins(); k < stft.model_bins(); ++k)
      ASSERT_EQ(spectrum[k], cf(0.0f, 0.0f)) << rate;
  }
}

TEST(VirtualRateStft, OddFftSizeKeepsTheLastBinsImaginaryPart) {
  // At 22050 Hz the 48 kHz model's FFT is 441 long: bin 220 is an ordinary bin.
  dsp::VirtualRateStft stft(kModel48k, 22050, 48000);
  // With an even size the last bin is the Nyquist bin, which is purely real, and this test would
  // not apply.
  ASSERT_EQ(stft.fft_size() % 2, 1u);
  std::vector<cf> spectrum(stft.model_bins());
  const std::size_t last = stft.caller_bins() - 1;
  // Divided by the scale that inverse() applies, so the bin enters the FFT as exactly i.
  spectrum[last] = {0.0f, 1.0f / stft.inverse_scale()};
  std::vector<float> out(stft.hop_size());
  stft.inverse(spectrum, out);
  // Inverse of a lone imaginary bin k: -2 sin(2 pi k i / t), then the synthesis window.
  const std::size_t t = stft.fft_size();
  // This is the first call on a new object, so no earlier tail is mixed into the hop.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double want =
        -2.0 * std::sin(2.0 * std::numbers::pi * double(last * i) / double(t)) * stft.synthesis_window()[i];
    ASSERT_NEAR(out[i], want, 1e-6) << i;
  }
}

TEST(VirtualRateStft, ResetForgetsHistoryAndTail) {
  dsp::VirtualRateStft used(kModel48k, 44100, 48000);
  dsp::VirtualRateStft fresh(kModel48k, 44100, 48000);
  round_trip(used, noise(used.hop_size() * 3, 7));
  used.reset();
  const std::vector<float> in = noise(used.hop_size() * 4, 8);
  // Exact equality is right: after reset() both objects do the same arithmetic on the same input,
  // so any difference is leftover state.
  EXPECT_EQ(round_trip(used, in), round_trip(fresh, in));
}

TEST(VirtualRateStft, HopOfWholeFrameHasNoOverlap) {
  // Hop = t: no delay, each frame is divided by its own window again.
  dsp::VirtualRateStft hamming({320, 320, 320, dsp::kWindowHamming, false}, 16000, 16000);
  // The Hamming window never falls below 0.08, so dividing by it can restore each sample.
  const std::vector<float> in = noise(320 * 3, 9);
  const std::vector<float> out = round_trip(hamming, in);
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i], 1e-5f) << i;
  // The periodic Hann is 0 at sample 0 of each frame: that sample cannot be restored and comes back 0.
  dsp::VirtualRateStft hann({320, 320, 320, dsp::kWindowHann, false}, 16000, 16000);
  const std::vector<float> out_hann = round_trip(hann, in);
  for (std::size_t i = 0; i < in.size(); i += 320) EXPECT_EQ(out_hann[i], 0.0f) << i;
}

}  // namespace
