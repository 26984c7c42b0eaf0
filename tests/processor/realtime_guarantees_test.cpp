// After initialisation the engine's processing allocates nothing and takes no
// lock, on every road: bypass, level changes, resets, energy VAD, smooth mixer,
// VAD models, statistics publication and an ended session.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "audio_guard.h"
#include "fake_runners.h"
#include "processor/admitted.h"
#include "processor/realtime_processor.h"
#include "support/refusal.h"
#include "telemetry/session.h"

namespace {

using processor::PipelineSpec;
using zelmodel::MetadataKind;

// One table row. kind and smooth_mixer shape both the spec and the runner, rate, block and
// variable go to initialize, and metrics switches the session's telemetry. name becomes the test's
// suffix, so it must be unique and hold only letters, digits and underscores.
struct Case {
  const char* name;
  MetadataKind kind;
  std::uint32_t rate;
  std::size_t block;
  bool variable;
  bool smooth_mixer;
  bool metrics;
};

// The STFT stays at 48000 Hz whatever the row's rate, so rows at other rates exercise the engine
// away from the model's rate.
PipelineSpec spec_for(const Case& c) {
  PipelineSpec spec;
  spec.kind = c.kind;
  spec.stft = processor::StftSettings{960, 960, 480, 48000, false};
  spec.lookahead = 1;
  if (c.kind == MetadataKind::Vad) spec.vad = processor::VadSettings{0.5f, 0.05f, 0.1f};
  if (c.smooth_mixer) {
    spec.dynamic_oa = processor::DynamicOaSettings{
        processor::SmoothMixerConfig{0.02f, 0.03f, 0.1f, 0.2f, 0.6f, 0.9f}, 0.65f, 0.05f};
  }
  return spec;
}

model_runner::RuntimeModel runner_for(const Case& c) {
  if (c.kind == MetadataKind::Vad) return support::scripted_vad_runner(std::vector<float>{0.9f, 0.2f});
  return support::passthrough_runner(std::make_shared<support::RunnerLog>(),
                                     c.smooth_mixer ? std::optional<float>(0.8f) : std::nullopt);
}

class NoAllocation : public testing::TestWithParam<Case> {};

TEST_P(NoAllocation, ProcessingRoads) {
  const Case& c = GetParam();
  telemetry::OpenTelemetryConfig config;
  config.enable = c.metrics;
  auto created = telemetry::create_telemetry_session("guard", config);
  ASSERT_TRUE(created.ok());
  auto engine = support::engine_of(spec_for(c), runner_for(c), std::move(created).value());
  ASSERT_TRUE(engine.ok());
  auto& processor = *engine;
  ASSERT_TRUE(processor->initialize(c.rate, c.block, c.variable));
  auto& context = *processor->context();
  const auto& energy = processor->energy_vad_state();

  std::mt19937 rng(c.rate);
  // The range passes 1.0 so that some samples count as clipped when statistics are published.
  std::uniform_real_distribution<float> sample(-1.2f, 1.2f);
  // Sized before any guard exists; step only takes spans of its first n samples, so n must not
  // exceed c.block.
  std::vector<float> block(c.block);
  const auto step = [&](std::size_t n, support::AudioGuard& guard) {
    for (std::size_t i = 0; i < n; ++i) block[i] = sample(rng);
    // A VAD handle only hands its blocks to the detector.
    const auto result = c.kind == MetadataKind::Vad
                            ? processor->detect(std::span<const float>(block.data(), n))
                            : processor->process(std::span<float>(block.data(), n));
    EXPECT_EQ(guard.counts().allocations, 0u);
    EXPECT_EQ(guard.counts().locks, 0u);
    return result;
  };

  // One sample too long is refused in both modes: it differs from a fixed block and exceeds a
  // variable one's maximum.
  std::vector<float> wrong(c.block + 1);
  // The second round starts from the settings the first one left: level 0.4 and, where there is an
  // energy VAD, that detector active.
  for (int round = 0; round < 2; ++round) {
    support::AudioGuard guard;
    for (int i = 0; i < 40; ++i) {
      // A variable draw can be 0, so empty blocks are covered too.
      const std::size_t n =
          c.variable ? std::uniform_int_distribution<std::size_t>(0, c.block)(rng) : c.block;
      // Settings change just before the call that must pick them up, and persist. Calls 2 and 3 of
      // round one are bypassed with the energy VAD still off; from call 12 the same bypass meets
      // an active one, which keeps an enhancement model running.
      switch (i % 10) {
        case 2:
          context.bypass = true;
          break;
        case 4:
          context.bypass = false;
          context.enhancement_level = 0.0f;
          break;
        case 5:
          context.enhancement_level = 0.4f;
          break;
        case 6:
          // This only raises a flag; the reset work falls to the processing call, inside the
          // guarded stretch.
          context.reset_request = true;
          break;
        case 7:
          // The state can be null, and such a processor skips this step.
          if (energy) {
            energy->active = true;
            energy->sensitivity = 2.0f;
            energy->speech_hold = 0.2f;
            energy->reset_request = true;
          }
          break;
        default:
          break;
      }
      EXPECT_TRUE(step(n, guard)) << i;
    }
    EXPECT_EQ(support::refusal(processor->process(wrong)), processor::ProcessorError::AudioConfigMismatch);
    EXPECT_EQ(support::refusal(processor->detect(wrong)), processor::ProcessorError::AudioConfigMismatch);
    EXPECT_EQ(guard.counts().allocations, 0u);
  }

  // End the session; once its task has handled the end the calls answer 6, still without allocating.
  processor->session()->lifecycle()->terminate_session();
  // The end takes effect asynchronously, so the loop waits with no guard alive; calls made earlier
  // could still be accepted.
  while (processor->session()->processing_allowed())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  support::AudioGuard guard;
  // c.block is valid in both modes, which leaves the ended session as the reason for refusal.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(support::refusal(step(c.block, guard)), processor::ProcessorError::ProcessingNotAllowed);
}

// Blocks fall on, below and off the hop at the caller's rate, 480 x rate / 48000: at 44100 Hz a
// block of 441 equals it, at 8000 Hz a block of 1 meets a hop of 80, and at 16000 Hz 256 is no
// multiple of 160.
INSTANTIATE_TEST_SUITE_P(
    Table, NoAllocation,
    testing::Values(Case{"enh48_480", MetadataKind::Enhancement, 48000, 480, false, false, false},
                    Case{"enh48_480_metrics", MetadataKind::Enhancement, 48000, 480, false, false, true},
                    Case{"enh441_441_var", MetadataKind::Enhancement, 44100, 441, true, false, true},
                    Case{"enh16_256", MetadataKind::Enhancement, 16000, 256, false, false, false},
                    Case{"enh8_1", MetadataKind::Enhancement, 8000, 1, false, false, false},
                    Case{"enh192_1024", MetadataKind::Enhancement, 192000, 1024, false, false, true},
                    Case{"smooth48_480", MetadataKind::Enhancement, 48000, 480, false, true, true},
                    Case{"smooth22_300_var", MetadataKind::Enhancement, 22050, 300, true, true, false},
                    Case{"default11_160", MetadataKind::DefaultEnhancement, 11025, 160, false, false, true},
                    Case{"vad16_160", MetadataKind::Vad, 16000, 160, false, false, true},
                    Case{"vad96_700_var", MetadataKind::Vad, 96000, 700, true, false, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
