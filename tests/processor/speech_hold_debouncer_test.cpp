#include "processor/speech_hold_debouncer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using processor::SpeechHoldDebouncer;

TEST(SpeechHoldDurations, HoldAndWindowAt48k) {
  // 0.03 s at hop 480: 3 frames, window 6, hold threshold 3.
  const SpeechHoldDebouncer vad(1e-6f, 0.03f, 0.0f, 48000, 480);
  EXPECT_EQ(vad.window_length(), 6u);
  EXPECT_EQ(vad.hold_threshold(), 3u);
  EXPECT_EQ(vad.min_speech_frames(), 0u);
  EXPECT_FLOAT_EQ(processor::calculate_speech_hold_duration(600, 48000, 480), 3.0f);
}

TEST(SpeechHoldDurations, LongHoldIsCapped) {
  const SpeechHoldDebouncer vad(0.5f, 10.0f, 0.0f, 48000, 480);
  EXPECT_EQ(vad.window_length(), 600u);
  EXPECT_EQ(vad.hold_threshold(), 300u);
}

TEST(SpeechHoldDurations, RescaleKeepsSeconds) {
  SpeechHoldDebouncer vad(0.5f, 0.1f, 0.05f, 48000, 480);  // 10 frames hold -> window 20, min 5
  EXPECT_EQ(vad.window_length(), 20u);
  EXPECT_EQ(vad.min_speech_frames(), 5u);
  vad.rescale(16000, 256);  // 0.1 s = 6.25 -> 6 frames; 0.05 s = 3.125 -> 3
  EXPECT_EQ(vad.window_length(), 12u);
  EXPECT_EQ(vad.hold_threshold(), 6u);
  EXPECT_EQ(vad.min_speech_frames(), 3u);
  EXPECT_NEAR(vad.min_speech_duration(), 0.048f, 1e-6f);
}

struct StepCase {
  const char* name;
  float hold;
  float min_speech;
  std::vector<int> input;
  std::vector<int> expected;
};

class SpeechHoldStep : public testing::TestWithParam<StepCase> {};

TEST_P(SpeechHoldStep, Decisions) {
  const auto& c = GetParam();
  SpeechHoldDebouncer vad(0.5f, c.hold, c.min_speech, 100, 1);  // one frame = 10 ms
  std::vector<int> out;
  for (int s : c.input) out.push_back(vad.step(s != 0) ? 1 : 0);
  EXPECT_EQ(out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpeechHoldStep,
    testing::Values(
        // No hold: window 0, true only while the run reaches the minimum.
        StepCase{"no_hold", 0.0f, 0.02f, {1, 1, 1, 0, 1, 0}, {0, 1, 1, 0, 0, 0}},
        // Zero minimum: every speech frame is a true decision at once.
        StepCase{"zero_min", 0.0f, 0.0f, {1, 0, 1}, {1, 0, 1}},
        // Hold 2 frames: window 4, threshold 2; a long run stays true for 2 silent frames.
        StepCase{"hold", 0.02f, 0.0f, {1, 1, 1, 1, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 0, 0}},
        // A lone speech frame under a minimum of 3 does not turn the decision on.
        StepCase{"lone_frame", 0.02f, 0.03f, {1, 0, 0}, {0, 0, 0}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SpeechHoldStep, ClearForgetsHistory) {
  SpeechHoldDebouncer vad(0.5f, 0.05f, 0.0f, 100, 1);
  for (int i = 0; i < 10; ++i) vad.step(true);
  vad.clear();
  EXPECT_FALSE(vad.decision());
  EXPECT_FALSE(vad.step(false));
}

TEST(SpeechHoldThreshold, RelativeTolerance) {
  EXPECT_FALSE(processor::threshold_changed(1.0f, 1.0f + 3e-6f));
  EXPECT_TRUE(processor::threshold_changed(1.0f, 1.0f + 5e-6f));
  EXPECT_TRUE(processor::threshold_changed(0.0f, 1e-30f));
  EXPECT_FALSE(processor::threshold_changed(0.0f, 0.0f));
}

}  // namespace
