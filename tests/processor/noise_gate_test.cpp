#include "processor/noise_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <utility>
#include <vector>

namespace {

TEST(NoiseGate, StepsAt48k) {
  processor::NoiseGate gate;
  gate.set_rate(48000);
  EXPECT_FLOAT_EQ(gate.release_step(), 5.2083335e-05f);
  EXPECT_FLOAT_EQ(gate.attack_step(), 0.0034722222f);
  EXPECT_NEAR(gate.envelope_decay(), 1.2160616e-05f, 1e-11f);
  EXPECT_EQ(gate.sample_ns(), 20833u);
}

TEST(NoiseGate, SilenceStaysClosedAndSilent) {
  processor::NoiseGate gate;
  std::vector<float> x(4800, 0.005f);  // below -35 dB: never opens
  gate.process(x);
  EXPECT_FALSE(gate.open());
  for (float v : x) EXPECT_EQ(v, 0.0f);
}

TEST(NoiseGate, OpensRampsAndHolds) {
  processor::NoiseGate gate;
  std::vector<float> loud(480, 0.5f);
  gate.process(loud);
  EXPECT_TRUE(gate.open());
  // Attack of 6 ms = 288 samples: full gain before the hop ends.
  EXPECT_EQ(gate.gain(), 1.0f);
  EXPECT_EQ(loud.back(), 0.5f);
  EXPECT_GT(loud[100], 0.0f);
  EXPECT_LT(loud[100], 0.5f);
  // Silence: the envelope decays (0.5 -> 0.01 takes ~40000 samples), then the gate closes,
  // holds 100 ms and releases over 400 ms.
  std::vector<float> quiet(48000 * 2, 0.0f);
  gate.process(quiet);
  EXPECT_FALSE(gate.open());
  EXPECT_EQ(gate.gain(), 0.0f);
}

TEST(NoiseGate, RaisedCosineGain) {
  processor::NoiseGate gate;
  gate.set_rate(8000);  // attack step = 1/48
  std::vector<float> x(24, 1.0f);
  gate.process(x);
  // After 24 samples the gain is 0.5 (up to rounding): y = 0.5 * (1 - cos(pi/2)) = 0.5.
  EXPECT_NEAR(x.back(), 0.5f, 1e-5f);
}

// Every sample is the input times the raised cosine of the gain the gate holds after it, whatever
// the block size: run once a sample at a time, reading the gain after each, and once in blocks of
// several sizes, through loud bursts, hold, release and reopening.
TEST(NoiseGate, EachSampleFollowsItsGainInAnyBlocking) {
  constexpr std::size_t kRate = 8000;
  std::vector<float> signal;
  for (const auto& [level, count] : std::vector<std::pair<float, std::size_t>>{
           {0.5f, 100}, {0.0f, 9000}, {-0.3f, 30}, {0.0f, 1500}, {0.2f, 400}, {0.0f, 12000}}) {
    for (std::size_t i = 0; i < count; ++i) signal.push_back(level * (i % 3 == 0 ? 1.0f : 0.75f));
  }

  processor::NoiseGate single;
  single.set_rate(kRate);
  std::vector<float> expected(signal);
  std::size_t moving = 0;
  float last_gain = 0.0f;
  for (float& x : expected) {
    const float in = x;
    single.process(std::span<float>(&x, 1));
    const float gain = single.gain();
    moving += gain != last_gain ? 1 : 0;
    last_gain = gain;
    EXPECT_EQ(x, in * 0.5f * (1.0f - std::cos(std::numbers::pi_v<float> * gain)));
  }
  ASSERT_GT(moving, 200u);  // the signal exercises ramps, not only a resting gain

  for (const std::size_t block : {480u, 7u, 4096u}) {
    processor::NoiseGate gate;
    gate.set_rate(kRate);
    std::vector<float> y(signal);
    for (std::size_t at = 0; at < y.size(); at += block)
      gate.process(std::span<float>(y.data() + at, std::min(block, y.size() - at)));
    for (std::size_t i = 0; i < y.size(); ++i) {
      ASSERT_EQ(y[i], expected[i]) << "block " << block << ", sample " << i;
    }
  }
}

}  // namespace
