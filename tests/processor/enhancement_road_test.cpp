// What an enhancement engine does with a hop, seen from the processor: the energy detector judges
// the enhanced hop after the noise gate, the target-speaker runner takes the enhancement road only
// with a voiceprint, and runners that no processor drives are refused by name.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "analyzer_test_runner.h"
#include "fake_runners.h"
#include "processor/admitted.h"
#include "processor/analyzer_pair.h"
#include "processor/realtime_processor.h"
#include "support/refusal.h"

namespace {

using processor::PipelineSpec;
using processor::ProcessorError;
using processor::RealtimeProcessor;
using zelmodel::MetadataKind;

PipelineSpec spec_of(MetadataKind kind) {
  PipelineSpec spec;
  spec.kind = kind;
  spec.stft = processor::StftSettings{960, 960, 480, 48000, false};
  return spec;
}

// Uniform noise of the given RMS level in dBFS.
std::vector<float> noise(std::size_t n, float dbfs, unsigned seed) {
  const float peak = std::pow(10.0f, dbfs / 20.0f) * std::sqrt(3.0f);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-peak, peak);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

bool same_bits(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return true;
}

// The energy detector at its defaults (threshold 10^-6, hold 30 ms, no minimum) over 100 blocks of
// steady noise. The gate stays closed below -35 dBFS peaks, so noise there is no speech however
// much energy it carries before the gate; louder noise opens it, and every hop after the first
// (whose enhanced hop is still the STFT's silent history) is speech.
struct NoiseCase {
  const char* name;
  float dbfs;  // RMS level
  std::size_t speech_blocks;
};

TEST(EnergyVad, JudgesTheHopAfterTheNoiseGate) {
  constexpr std::size_t kBlock = 480;
  constexpr std::size_t kBlocks = 100;
  const NoiseCase cases[] = {
      {"quiet noise, -50 dBFS", -50.0f, 0},
      // Peaks at 0.01732, below the open level although the RMS reaches the close level.
      {"noise at -40 dBFS, peaks below -35 dBFS", -40.0f, 0},
      {"speech-level noise, -20 dBFS", -20.0f, kBlocks - 1},
  };
  for (const NoiseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto created =
        support::engine_of(spec_of(MetadataKind::Enhancement), support::passthrough_runner(), std::nullopt);
    ASSERT_TRUE(created.ok());
    auto& p = *created;
    ASSERT_TRUE(p->initialize(48000, kBlock, false));
    const auto input = noise(kBlock * kBlocks, c.dbfs, 3);
    std::size_t speech = 0;
    for (std::size_t b = 0; b < kBlocks; ++b) {
      std::vector<float> block(input.begin() + static_cast<std::ptrdiff_t>(b * kBlock),
                               input.begin() + static_cast<std::ptrdiff_t>((b + 1) * kBlock));
      ASSERT_TRUE(p->process(block));
      speech += p->energy_vad_state()->decision.load() ? 1 : 0;
    }
    EXPECT_EQ(speech, c.speech_blocks);
    EXPECT_EQ(p->speech_samples(), c.speech_blocks * kBlock);
    EXPECT_EQ(p->model_samples(), kBlocks * kBlock);
  }
}

// A target-speaker runner refuses every block while it holds no voiceprint: VoiceprintMissing, the
// block untouched, the runner not called, nothing counted. With a voiceprint the block takes the
// enhancement road: the runner halves every bin, so the output is exactly half the passthrough
// engine's fed the accepted blocks alone (a refused block leaves no trace in the stream).
TEST(TargetSpeaker, RefusedWithoutAVoiceprintEnhancedWithOne) {
  constexpr std::size_t kBlock = 700;  // not a multiple of the hop
  auto voiceprint = std::make_shared<std::optional<std::vector<float>>>();
  auto log = std::make_shared<support::RunnerLog>();
  auto created = support::engine_of(spec_of(MetadataKind::TseEnhancement),
                                    support::tse_runner(0.5f, voiceprint, log), std::nullopt);
  ASSERT_TRUE(created.ok());
  auto& tse = *created;
  auto reference_created =
      support::engine_of(spec_of(MetadataKind::Enhancement), support::passthrough_runner(), std::nullopt);
  ASSERT_TRUE(reference_created.ok());
  auto& reference = *reference_created;
  ASSERT_TRUE(tse->initialize(48000, kBlock, false));
  ASSERT_TRUE(reference->initialize(48000, kBlock, false));
  ASSERT_EQ(tse->delay(), reference->delay());
  const std::size_t resets_after_initialisation = log->resets;

  const auto input = noise(kBlock * 40, -20.0f, 9);
  const auto refused = [&](std::size_t b) {
    std::vector<float> block(input.begin() + static_cast<std::ptrdiff_t>(b * kBlock),
                             input.begin() + static_cast<std::ptrdiff_t>((b + 1) * kBlock));
    EXPECT_EQ(support::refusal(tse->process(block)), ProcessorError::VoiceprintMissing) << "block " << b;
    EXPECT_TRUE(same_bits(block, std::span<const float>(input.data() + b * kBlock, kBlock))) << "block " << b;
  };
  std::size_t accepted_hops = 0;
  const auto enhanced = [&](std::size_t b) {
    std::vector<float> block(input.begin() + static_cast<std::ptrdiff_t>(b * kBlock),
                             input.begin() + static_cast<std::ptrdiff_t>((b + 1) * kBlock));
    auto expected = block;
    ASSERT_TRUE(reference->process(expected));
    for (float& v : expected) v *= 0.5f;
    ASSERT_TRUE(tse->process(block));
    EXPECT_TRUE(same_bits(block, expected)) << "block " << b;
  };

  for (std::size_t b = 0; b < 5; ++b) refused(b);
  EXPECT_EQ(log->calls, 0u);
  EXPECT_EQ(tse->model_samples(), 0u);

  *voiceprint = std::vector<float>{0.25f, -0.5f, 1.0f};
  for (std::size_t b = 5; b < 20; ++b) enhanced(b);
  accepted_hops = reference->model_samples() / 480;
  EXPECT_EQ(log->calls, accepted_hops);
  EXPECT_EQ(tse->model_samples(), reference->model_samples());

  // The voiceprint gone and back: the refused blocks in between are skipped, not delayed.
  voiceprint->reset();
  for (std::size_t b = 20; b < 23; ++b) refused(b);
  EXPECT_EQ(log->calls, accepted_hops);
  *voiceprint = std::vector<float>{1.0f};
  for (std::size_t b = 23; b < 40; ++b) enhanced(b);
  EXPECT_EQ(log->calls, reference->model_samples() / 480);
  EXPECT_EQ(log->resets, resets_after_initialisation);
}

// Runners of a kind no processor, VAD or analyzer pair drives are refused by name.
TEST(RunnerKinds, RefusedByTheEnginesThatDoNotDriveThem) {
  const auto voiceprint = std::make_shared<std::optional<std::vector<float>>>(std::vector<float>{1.0f});
  const auto processor_refusal = [](model_runner::RuntimeModel runtime) {
    auto created = support::engine_of(spec_of(MetadataKind::Enhancement), std::move(runtime), std::nullopt);
    return created ? std::string() : created.error().reason;
  };
  // The runners' own metadata is not Analysis: the record admitted is an analysis model's.
  const auto pair_refusal = [](model_runner::RuntimeModel runtime) {
    const auto admission = processor::admit(support::analysis_metadata(48000, 960, 480, 10, 1),
                                            processor::EngineRole::AnalyzerPair, 0);
    if (!admission) return admission.error().reason;
    auto created = processor::create_analyzer_pair(*admission, std::move(runtime));
    return created ? std::string() : created.error().reason;
  };
  EXPECT_EQ(processor_refusal(support::enrollment_runner()),
            "no processor or VAD drives an enrollment model");
  EXPECT_EQ(pair_refusal(support::enrollment_runner()),
            "an analyzer pair needs an analysis runner, not an enrollment runner");
  EXPECT_EQ(pair_refusal(support::tse_runner(1.0f, voiceprint)),
            "an analyzer pair needs an analysis runner, not a target-speaker enhancement runner");
}

}  // namespace
