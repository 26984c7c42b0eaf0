/*
 * Checks how a dry and a wet hop are blended, from the plain linear mix up to the speech-driven
 * mixer. A SmartMixerRouting is configured, then prepared with the sample rate, and passed to each
 * mix call next to the speech probability; the mixer writes the result over the dry buffer.
 * Routing and mixer both carry state from hop to hop, so the tests build fresh ones wherever an
 * earlier decision would disturb the result.
 */
#include "processor/mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using processor::SmartMixerRouting;
using processor::SmoothMixer;
using processor::SmoothMixerConfig;

TEST(SimpleMix, LevelOneIsWetZeroIsDry) {
  std::vector<float> dry = {0.1f, -0.7f, 0.3f};
  const std::vector<float> wet = {0.5f, 0.25f, -1.0f};
  // simple_mix overwrites its first argument, so each call starts from a new copy of dry.
  auto x = dry;
  processor::simple_mix(x, wet, 1.0f);
  EXPECT_EQ(x, wet);
  x = dry;
  processor::simple_mix(x, wet, 0.0f);
  EXPECT_EQ(x, dry);
}

SmoothMixerConfig config(float smoothing) {
  return SmoothMixerConfig{.smoothing_time = smoothing,
                           .min_speech = 0.0f,
                           .hold = 0.0f,
                           .low_clip = 0.3f,
                           .threshold_max = 0.6f,
                           .max_dry_wet = 1.0f};
}

// Runs one hop of 8 samples with wet = 1, dry = 0 and returns the output.
std::vector<float> hop(SmoothMixer& mixer, SmartMixerRouting& routing, float p) {
  std::vector<float> dry(8, 0.0f), wet(8, 1.0f), half(8);
  mixer.mix(routing, p, 1.0f, 1.0f, dry, wet, half);
  return dry;
}

TEST(SmoothMixer, GainFollowsSpeechDecision) {
  SmartMixerRouting routing;
  routing.configure(false, 0.65f, 10);
  routing.prepare(8000);
  // 0.001 s at 8000 Hz is 8 samples, exactly one hop, so a whole ramp fits into one call and its
  // last sample can be compared exactly.
  SmoothMixer mixer(config(0.001f), 8000, 8);  // 8 samples of smoothing
  EXPECT_EQ(mixer.smoothing_length(), 8);
  auto out = hop(mixer, routing, 0.9f);
  EXPECT_GT(out[0], 0.0f);
  EXPECT_LT(out[0], out[6]);
  EXPECT_EQ(out[7], 1.0f);  // lands exactly on the target when the countdown ends
  // The same mixer goes on from gain 1, so this hop ramps down to the dry signal, which is 0.
  out = hop(mixer, routing, 0.1f);
  EXPECT_EQ(out[7], 0.0f);
}

TEST(SmoothMixer, ZeroSmoothingTimeFollowsTargetAtOnce) {
  // A smoothing time that rounds to no samples must not keep the gain at 0.
  SmartMixerRouting routing;
  routing.configure(false, 0.65f, 10);
  routing.prepare(8000);
  // At 8000 Hz, 0.00001 s is 0.08 of a sample and rounds to none; a negative time must behave the
  // same way.
  for (float smoothing : {0.0f, 0.00001f, -1.0f}) {
    SmoothMixer mixer(config(smoothing), 8000, 8);
    auto out = hop(mixer, routing, 0.9f);
    for (float v : out) EXPECT_EQ(v, 1.0f) << smoothing;
    out = hop(mixer, routing, 0.1f);
    for (float v : out) EXPECT_EQ(v, 0.0f) << smoothing;
  }
}

TEST(SmartRouting, OpensAfterMoreHopsThanTheLimit) {
  SmartMixerRouting routing;
  routing.configure(true, 0.65f, 10);
  routing.prepare(8000);
  // The limit of 10 has to be exceeded: ten hops in a row above 0.65 leave the routing closed and
  // the eleventh opens it.
  for (int i = 0; i < 10; ++i) routing.detect(0.9f);
  EXPECT_FALSE(routing.speech_seen());
  routing.detect(0.5f);  // resets the count
  for (int i = 0; i < 10; ++i) routing.detect(0.9f);
  EXPECT_FALSE(routing.speech_seen());
  routing.detect(0.9f);
  EXPECT_TRUE(routing.speech_seen());
  // 240 samples are 30 ms at 8000 Hz. Each next_gain call advances the ramp by one sample, so the
  // 240th call must return exactly 1.
  EXPECT_EQ(routing.ramp_length(), 240);
  float g = 0.0f;
  for (int i = 0; i < 240; ++i) g = routing.next_gain();
  EXPECT_EQ(g, 1.0f);
}

TEST(SmartRouting, HalfMixUntilSpeechSeen) {
  SmartMixerRouting routing;
  routing.configure(true, 0.65f, 10);
  routing.prepare(8000);
  SmoothMixer mixer(config(0.001f), 8000, 8);
  std::vector<float> dry(8, 0.0f), wet(8, 1.0f), half(8);
  // One speech hop is far below the limit of 10, so routing stays closed and the output is 1 x 0.5
  // + 0 x 0.5 from the first sample, with no smoothing ramp visible.
  mixer.mix(routing, 0.9f, 1.0f, 1.0f, dry, wet, half);
  for (float v : dry) EXPECT_EQ(v, 0.5f);  // wet * e/2 + dry * (1 - e/2)
}

TEST(SmartRouting, DisabledStartsOpen) {
  SmartMixerRouting routing;
  routing.configure(false, 0.65f, 10);
  routing.prepare(48000);
  // With routing disabled there is no ramp to wait for: the gain is 1 before any hop has been
  // detected.
  EXPECT_EQ(routing.gain(), 1.0f);
  EXPECT_EQ(routing.next_gain(), 1.0f);
}

// Levels between 0 and 1: the blend takes e of the wet hop, the detector's threshold is
// max(sqrt(level) x threshold maximum, low clip), and the wet amount is level x maximum dry/wet.
TEST(SimpleMix, IntermediateLevelsBlendLinearly) {
  const std::vector<float> dry = {0.1f, -0.7f, 0.3f, 0.0f};
  const std::vector<float> wet = {0.5f, 0.25f, -1.0f, 0.8f};
  // The last two levels lie outside 0 to 1 and must extrapolate, not clamp: at 1.25 the first
  // sample is 1.25 x 0.5 - 0.25 x 0.1 = 0.6.
  for (const float e : {0.4f, 0.25f, -0.5f, 1.25f}) {
    auto x = dry;
    processor::simple_mix(x, wet, e);
    for (std::size_t i = 0; i < x.size(); ++i) {
      EXPECT_NEAR(x[i], e * wet[i] + (1.0f - e) * dry[i], 1e-7f) << e;
    }
  }
}

TEST(SmoothMixer, ThresholdScalesWithTheSquareRootOfTheLevel) {
  struct Case {
    float level, probability;
    bool speech;
  };
  // threshold_max 0.8, low clip 0: at level 0.25 the threshold is 0.4 (not 0.25 x 0.8 = 0.2).
  for (const Case c : {Case{0.25f, 0.3f, false}, Case{0.25f, 0.45f, true}, Case{1.0f, 0.7f, false},
                       Case{1.0f, 0.85f, true}, Case{0.04f, 0.15f, false}, Case{0.04f, 0.17f, true}}) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << ", p " << c.probability);
    SmartMixerRouting routing;
    routing.configure(false, 0.65f, 10);  // open from the start
    routing.prepare(8000);
    SmoothMixer mixer(SmoothMixerConfig{.smoothing_time = 0.0f,
                                        .min_speech = 0.0f,
                                        .hold = 0.0f,
                                        .low_clip = 0.0f,
                                        .threshold_max = 0.8f,
                                        .max_dry_wet = 0.5f},
                      8000, 4);
    std::vector<float> dry = {0.2f, -0.4f, 0.6f, 1.0f}, wet = {1.0f, 0.5f, -0.5f, 0.0f}, half(4);
    // Keeps the inputs for the expected values, since mix replaces dry.
    const auto d = dry, w = wet;
    mixer.mix(routing, c.probability, c.level, c.level, dry, wet, half);
    EXPECT_FLOAT_EQ(mixer.detector().threshold(), std::sqrt(c.level) * 0.8f);
    const float a = c.level * 0.5f;  // the wet amount
    for (std::size_t i = 0; i < dry.size(); ++i) {
      // With speech at level 1 the wet amount is 0.5, so the first sample is 0.5 x 1.0 + 0.5 x 0.2
      // = 0.6. Without speech the output is silence, not the dry signal.
      EXPECT_NEAR(dry[i], c.speech ? a * w[i] + (1.0f - a) * d[i] : 0.0f, 1e-6f) << i;
    }
  }
}

}  // namespace
