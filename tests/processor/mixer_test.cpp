#include "processor/mixer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using processor::SmartMixerRouting;
using processor::SmoothMixer;
using processor::SmoothMixerConfig;

TEST(SimpleMix, LevelOneIsWetZeroIsDry) {
  std::vector<float> dry = {0.1f, -0.7f, 0.3f};
  const std::vector<float> wet = {0.5f, 0.25f, -1.0f};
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
  SmoothMixer mixer(config(0.001f), 8000, 8);  // 8 samples of smoothing
  EXPECT_EQ(mixer.smoothing_length(), 8);
  auto out = hop(mixer, routing, 0.9f);
  EXPECT_GT(out[0], 0.0f);
  EXPECT_LT(out[0], out[6]);
  EXPECT_EQ(out[7], 1.0f);  // lands exactly on the target when the countdown ends
  out = hop(mixer, routing, 0.1f);
  EXPECT_EQ(out[7], 0.0f);
}

TEST(SmoothMixer, ZeroSmoothingTimeFollowsTargetAtOnce) {
  // A smoothing time that rounds to no samples must not keep the gain at 0.
  SmartMixerRouting routing;
  routing.configure(false, 0.65f, 10);
  routing.prepare(8000);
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
  for (int i = 0; i < 10; ++i) routing.detect(0.9f);
  EXPECT_FALSE(routing.speech_seen());
  routing.detect(0.5f);  // resets the count
  for (int i = 0; i < 10; ++i) routing.detect(0.9f);
  EXPECT_FALSE(routing.speech_seen());
  routing.detect(0.9f);
  EXPECT_TRUE(routing.speech_seen());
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
  mixer.mix(routing, 0.9f, 1.0f, 1.0f, dry, wet, half);
  for (float v : dry) EXPECT_EQ(v, 0.5f);  // wet * e/2 + dry * (1 - e/2)
}

TEST(SmartRouting, DisabledStartsOpen) {
  SmartMixerRouting routing;
  routing.configure(false, 0.65f, 10);
  routing.prepare(48000);
  EXPECT_EQ(routing.gain(), 1.0f);
  EXPECT_EQ(routing.next_gain(), 1.0f);
}

}  // namespace
