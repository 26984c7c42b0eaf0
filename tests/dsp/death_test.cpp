// Every stop message of the signal chain, checked verbatim from one table.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dsp/delay.h"
#include "dsp/real_fft.h"
#include "dsp/ring.h"
#include "dsp/ringbuffer_local.h"
#include "dsp/virtual_rate_stft.h"
#include "dsp/window.h"

namespace {

using cf = std::complex<float>;

// The order is FFT, window, hop. With a caller at 48000 Hz and the model at 16000 Hz, the hop of
// 160 becomes 480 on the caller's side while the spectrum keeps 320 / 2 + 1 = 161 bins. The length
// cases below rest on these two numbers.
const dsp::StftShape kModel16k{320, 320, 160, dsp::kWindowHann, false};

// A death test looks for its pattern anywhere in the error output, so a bare message would also
// match inside a longer one. The leading ^ and the closing line break rule out a prefix or a
// suffix. Characters special to regular expressions are escaped, or else "[1, fft_size]" would be
// read as a set of characters.
std::string anchored(const std::string& message) {
  std::string out = "^";
  for (char c : message) {
    if (std::string(".[]{}()\\*+?^$|").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out + "\n";
}

// An action builds the objects it needs itself, because it runs in a child process that is meant
// to die. The name serves only to identify a failing row.
struct DeathCase {
  const char* name;
  std::function<void()> action;
  const char* message;
};

TEST(DspDeathTest, StopMessagesAreVerbatim) {
  // In this style the child starts the test program afresh and runs this test up to the death
  // statement, instead of going on from a bare fork. The table is therefore rebuilt in the child,
  // and its rows must not depend on earlier state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const DeathCase cases[] = {
      {"window larger than fft", [] { (void)dsp::generate_window(4, 5, 0, false); },
       "window_size must be in [1, fft_size]"},
      {"empty window", [] { (void)dsp::generate_window(4, 0, 0, false); },
       "window_size must be in [1, fft_size]"},
      {"caller rate 0", [] { dsp::VirtualRateStft(kModel16k, 0, 16000); }, "sample rates must be > 0"},
      {"model rate 0", [] { dsp::VirtualRateStft(kModel16k, 16000, 0); }, "sample rates must be > 0"},
      {"hop above fft",
       [] {
         dsp::VirtualRateStft({320, 320, 321, 0, false}, 16000, 16000);
       },
       "hop_size must be in [1, fft_size]"},
      {"hop scaled to 0",
       [] {
         // 1 * 8000 / 16000 is one half, which comes down to 0. The hop is valid as given and
         // fails only after scaling.
         dsp::VirtualRateStft({320, 320, 1, 0, false}, 8000, 16000);
       },
       "hop_size must be in [1, fft_size]"},
      {"fft scaled to 0",
       [] {
         // 4 * 8000 / 48000 is two thirds and still gives 0, so sizes are cut off rather than
         // rounded to nearest. The hop of 2 would scale to 0 too; expecting the FFT message fixes
         // which check comes first.
         dsp::VirtualRateStft({4, 4, 2, 0, false}, 8000, 48000);
       },
       "fft_size must be >= 1"},
      {"sizes overflow",
       [] {
         // SIZE_MAX / 2 fits a size_t, but its product with a rate of 48000 doesn't. The equal
         // rates don't excuse it from the overflow check.
         dsp::VirtualRateStft({SIZE_MAX / 2, 960, 480, 0, false}, 48000, 48000);
       },
       "STFT sizes overflow"},
      {"forward input length",
       [] {
         dsp::VirtualRateStft stft(kModel16k, 48000, 16000);
         std::vector<float> in(479);
         std::vector<cf> out(161);
         stft.forward(in, out);
       },
       "input must be exactly hop_size (480)"},
      {"forward spectrum length",
       [] {
         dsp::VirtualRateStft stft(kModel16k, 48000, 16000);
         std::vector<float> in(480);
         // 481 is the bin count of a 960-point FFT at the caller's rate. It is refused because the
         // spectrum has the model's size, 161.
         std::vector<cf> out(481);
         stft.forward(in, out);
       },
       "spectrum must be exactly spectrum_size (161)"},
      {"inverse spectrum length",
       [] {
         dsp::VirtualRateStft stft(kModel16k, 48000, 16000);
         std::vector<cf> in(160);
         std::vector<float> out(480);
         stft.inverse(in, out);
       },
       "spectrum must be exactly spectrum_size (161)"},
      {"inverse output length",
       [] {
         dsp::VirtualRateStft stft(kModel16k, 48000, 16000);
         std::vector<cf> in(161);
         std::vector<float> out(481);
         stft.inverse(in, out);
       },
       "output must be exactly hop_size (480)"},
      {"inverse fft input length",
       [] {
         dsp::RealFft fft(8);
         // Length 8 has 8 / 2 + 1 = 5 bins, so 4 is one short. The other buffers fit, which leaves
         // a single check that can fire.
         std::vector<cf> in(4), scratch(fft.scratch_len());
         std::vector<float> out(8);
         fft.inverse(in, out, scratch);
       },
       "input must be exactly freq_bins"},
      {"inverse fft output length",
       [] {
         dsp::RealFft fft(8);
         std::vector<cf> in(5), scratch(fft.scratch_len());
         std::vector<float> out(9);
         fft.inverse(in, out, scratch);
       },
       "output must be exactly fft_size"},
      {"forward fft input length",
       [] {
         dsp::RealFft fft(9);
         // The odd length 9 also has 5 bins, as 9 / 2 rounds down to 4.
         std::vector<cf> out(5), scratch(fft.scratch_len());
         std::vector<float> in(8);
         fft.forward(in, out, scratch);
       },
       "input must be exactly fft_size"},
      {"forward fft output length",
       [] {
         dsp::RealFft fft(9);
         std::vector<cf> out(4), scratch(fft.scratch_len());
         std::vector<float> in(9);
         fft.forward(in, out, scratch);
       },
       "output must be exactly freq_bins"},
      {"fft scratch too small",
       [] {
         dsp::RealFft fft(9);
         // Needs a scratch_len() of at least 1 for this length, as 0 - 1 would wrap to a huge
         // size.
         std::vector<cf> out(5), scratch(fft.scratch_len() - 1);
         std::vector<float> in(9);
         fft.forward(in, out, scratch);
       },
       "scratch buffer is too small"},
      {"latency not below capacity",
       [] {
         dsp::RingbufferLocal ring;
         // The latency must be strictly below the capacity; equal values are already refused.
         ring.prepare(4, 4);
       },
       "assertion failed: latency < capacity"},
      {"delay block too large",
       [] {
         dsp::Delay delay;
         delay.prepare(5, 3);
         // The 3 delay zeros and a block of 3 need 6 places out of 5. A block of 2 would just fit.
         std::vector<float> block(3);
         delay.process(block);
       },
       "assertion failed: self.rb.push(samples)"},
      {"delay unprepared",
       [] {
         dsp::Delay delay;
         std::vector<float> block(1);
         delay.process(block);
       },
       "assertion failed: self.rb.push(samples)"},
      {"ring of capacity 0", [] { (void)dsp::Ring<float>::create(0); }, "assertion failed: capacity > 0"},
  };
  for (const DeathCase& c : cases) {
    // EXPECT_DEATH doesn't end the test on failure, so the remaining rows still run.
    EXPECT_DEATH(c.action(), anchored(c.message)) << c.name;
  }
}

}  // namespace
