// Broken invariants of the pipeline stop the process with fixed messages.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "fake_runners.h"
#include "processor/admitted.h"
#include "processor/enhancement_pipeline.h"
#include "processor/mixer.h"

namespace {

// One fatal call and the text it must print. The body runs in the child process of the death
// check, so it has to reach the failing check by itself.
struct DeathCase {
  const char* name;
  std::function<void()> body;
  const char* message;
};

// Each early return leaves the child alive, which fails the death expectation, so a refused
// pipeline cannot pass for the expected stop.
void enhance_wrong_hop() {
  processor::PipelineSpec spec;
  spec.kind = zelmodel::MetadataKind::Enhancement;
  spec.stft = processor::StftSettings{960, 960, 480, 48000, false};
  auto created = support::pipeline_of<processor::EnhancementPipeline>(spec);
  if (!created) return;
  auto& p = *created;
  if (!p->initialize(48000, 0)) return;
  support::PassthroughRunner runner;
  // One sample short of the 480-sample hop set in the spec.
  std::vector<float> hop(479);
  processor::PipelineStatistics stats;
  p->enhance(runner, hop, {}, stats);
}

// Only wet is off, with 5 samples against 4 in dry and half.
void smooth_mix_mismatch() {
  processor::SmartMixerRouting routing;
  processor::SmoothMixer mixer(processor::SmoothMixerConfig{}, 48000, 480);
  std::vector<float> dry(4), wet(5), half(4);
  mixer.mix(routing, 0.5f, 1.0f, 1.0f, dry, wet, half);
}

TEST(ProcessorDeathTest, StopMessages) {
  // This style re-executes the test binary for the child instead of continuing straight from a
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<DeathCase> cases = {
      {"simple_mix",
       [] {
         std::vector<float> dry(4), wet(3);
         processor::simple_mix(dry, wet, 1.0f);
       },
       "^dry and wet slices must have the same length\n"},
      {"smooth_mix", smooth_mix_mismatch, "^dry and wet slices must have the same length\n"},
      {"enhance", enhance_wrong_hop, "^signal and input_mixture must have the same length\n"},
  };
  for (const auto& c : cases) EXPECT_DEATH(c.body(), c.message) << c.name;
}

}  // namespace
