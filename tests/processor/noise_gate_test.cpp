#include "processor/noise_gate.h"

#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
