// The analyzer pair over a scripted analysis runner: what the analyzer hands the runner
// (snapshot layout, silence after a reset), how the ten outputs become seven scores, and the
// statuses of both halves.

#include "processor/analyzer_pair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "analyzer_test_runner.h"
#include "c_status.h"
#include "fake_runners.h"
#include "processor/admitted.h"
#include "processor/block_plan.h"
#include "processor/realtime_processor.h"
#include "support/refusal.h"

namespace {

using processor::ProcessorError;
using support::c_status;

constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kFft = 64;
constexpr std::size_t kHop = 32;
constexpr std::size_t kBins = kFft / 2 + 1;
constexpr std::size_t kFrames = 6;

// A voice-activity runner that reports the metadata it is given.
class LabelledVadRunner final : public model_runner::VadModelInterface {
 public:
  explicit LabelledVadRunner(zelmodel::ModelMetadata metadata) : metadata_(std::move(metadata)) {}
  [[nodiscard]] std::string_view id() const noexcept override { return "labelled-vad"; }
  [[nodiscard]] const zelmodel::ModelMetadata& metadata() const noexcept override { return metadata_; }
  float process(std::span<const model_runner::Complex>) noexcept override { return 0.0f; }
  void reset() noexcept override {}

 private:
  zelmodel::ModelMetadata metadata_;
};

struct Pair {
  std::shared_ptr<support::AnalysisLog> log = std::make_shared<support::AnalysisLog>();
  processor::AnalyzerPair halves;
};

Pair make_pair(std::size_t min_frames = 1, model_runner::AnalysisOutput outputs = {}) {
  Pair p;
  auto created = processor::create_analyzer_pair(support::scripted_analysis(
      support::analysis_metadata(kRate, kFft, kHop, kFrames, min_frames), p.log, outputs));
  EXPECT_TRUE(created.ok());
  p.halves = std::move(created).value();
  return p;
}

std::vector<float> tone(std::size_t n, float amplitude) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = amplitude * std::sin(0.7f * static_cast<float>(i));
  return x;
}

// Energy of each frame of the runner's last input.
std::vector<double> frame_energies(support::AnalysisLog& log) {
  std::lock_guard<std::mutex> lock(log.mutex);
  EXPECT_EQ(log.last_input.size(), kBins * kFrames);
  std::vector<double> e(log.last_input.size() / kBins, 0.0);
  for (std::size_t i = 0; i < log.last_input.size(); ++i) e[i / kBins] += std::norm(log.last_input[i]);
  return e;
}

processor::AnalysisScores analyze_ok(processor::Analyzer& a) {
  auto r = a.analyze();
  EXPECT_TRUE(r.ok());
  return r ? r.value() : processor::AnalysisScores{};
}

TEST(AnalysisScores, CombinesTheTenOutputs) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    model_runner::AnalysisOutput o;
    std::array<float, 3> w;
    float risk;
    float interfering;
  };
  const Case cases[] = {
      // w1 weighs the third output, w2 the first, w3 the second.
      {{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0.2f, 0.3f, 0.5f}, 0.3f, 0.0f},
      {{0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, {0.2f, 0.3f, 0.5f}, 0.5f, 0.0f},
      {{0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, {0.2f, 0.3f, 0.5f}, 0.2f, 0.0f},
      {{0, 0, 0, 0, 0, 0, nan, 0.4f, 0, 0}, {1, 1, 1}, 0.0f, 0.4f},
      {{0, 0, 0, 0, 0, 0, 0.7f, nan, 0, 0}, {1, 1, 1}, 0.0f, 0.7f},
      {{0, 0, 0, 0, 0, 0, 0.1f, 0.6f, 0, 0}, {1, 1, 1}, 0.0f, 0.6f},
      {{0, 0, 0, 0, 0, 0, 0.9f, 0.6f, 0, 0}, {1, 1, 1}, 0.0f, 0.9f},
  };
  for (const Case& c : cases) {
    const auto s = processor::combine_analysis_outputs(c.o, c.w);
    EXPECT_EQ(s.risk_score, c.risk);
    EXPECT_EQ(s.interfering_speech, c.interfering);
  }
  // The risk sum in its f32 order: (o0*w2 + o2*w1) + o1*w3.
  const model_runner::AnalysisOutput o{0.1f, 0.7f, 0.3f, 3, 4, 5, 6, 7, 8, 9};
  const std::array<float, 3> w{0.11f, 0.37f, 0.53f};
  const auto s = processor::combine_analysis_outputs(o, w);
  const float first = 0.1f * 0.37f;
  const float third = 0.3f * 0.11f;
  const float second = 0.7f * 0.53f;
  EXPECT_EQ(s.risk_score, (first + third) + second);
  EXPECT_EQ(s.speaker_reverb, 3.0f);
  EXPECT_EQ(s.speaker_loudness, 4.0f);
  EXPECT_EQ(s.noise, 5.0f);
  EXPECT_EQ(s.interfering_speech, 7.0f);
  EXPECT_EQ(s.codec_degradation, 8.0f);
  EXPECT_EQ(s.packet_loss, 9.0f);
  EXPECT_TRUE(std::isnan(
      processor::combine_analysis_outputs({0, 0, 0, 0, 0, 0, nan, nan, 0, 0}, w).interfering_speech));
}

TEST(AnalyzerPair, FirstAnalysisScoresAnAllZeroInput) {
  Pair p = make_pair(1, {0.5f, 0, 0, 0.25f, 0, 0, 0, 0, 0, 0});
  const auto s = analyze_ok(*p.halves.analyzer);
  EXPECT_EQ(s.risk_score, 0.5f * 0.3f);
  EXPECT_EQ(s.speaker_reverb, 0.25f);
  for (double e : frame_energies(*p.log)) EXPECT_EQ(e, 0.0);
}

TEST(AnalyzerPair, FramesArriveOldestFirstWithZerosAtTheTail) {
  Pair p = make_pair();
  ASSERT_TRUE(p.halves.collector->initialize(kRate, kHop, false));
  // Louder hop by hop: frame energies must rise in input order.
  for (int k = 1; k <= 3; ++k)
    ASSERT_TRUE(p.halves.collector->buffer(tone(kHop, 0.1f * static_cast<float>(k))));
  analyze_ok(*p.halves.analyzer);
  auto e = frame_energies(*p.log);
  for (std::size_t f = 0; f < 3; ++f) EXPECT_GT(e[f], 0.0) << f;
  EXPECT_LT(e[0], e[1]);
  EXPECT_LT(e[1], e[2]);
  for (std::size_t f = 3; f < kFrames; ++f) EXPECT_EQ(e[f], 0.0) << f;

  // Past capacity the oldest frames go: every frame filled, still oldest first.
  for (int k = 4; k <= 9; ++k)
    ASSERT_TRUE(p.halves.collector->buffer(tone(kHop, 0.1f * static_cast<float>(k))));
  analyze_ok(*p.halves.analyzer);
  e = frame_energies(*p.log);
  for (std::size_t f = 1; f < kFrames; ++f) EXPECT_LT(e[f - 1], e[f]) << f;
}

TEST(AnalyzerPair, OneFramePerHopAtTheCallersRate) {
  // 44.1 kHz against a 16 kHz model: hop 44100 * 32 / 16000 = 88 samples, frames keep 33 bins.
  Pair p = make_pair();
  ASSERT_TRUE(p.halves.collector->initialize(44100, 50, true));
  const std::size_t lengths[] = {50, 37, 1, 50};  // 138 samples: one hop, 50 held back
  for (std::size_t n : lengths) ASSERT_TRUE(p.halves.collector->buffer(tone(n, 0.4f)));
  analyze_ok(*p.halves.analyzer);
  auto e = frame_energies(*p.log);
  EXPECT_GT(e[0], 0.0);
  EXPECT_EQ(e[1], 0.0);
  ASSERT_TRUE(p.halves.collector->buffer(tone(38, 0.4f)));  // 176 samples: the second hop
  analyze_ok(*p.halves.analyzer);
  e = frame_energies(*p.log);
  EXPECT_GT(e[1], 0.0);
  EXPECT_EQ(e[2], 0.0);
}

TEST(AnalyzerPair, ResetScoresSilenceUntilTheCollectorClears) {
  Pair p = make_pair();
  processor::Collector& c = *p.halves.collector;
  processor::Analyzer& a = *p.halves.analyzer;
  ASSERT_TRUE(c.initialize(kRate, kHop, false));
  for (int k = 0; k < 4; ++k) ASSERT_TRUE(c.buffer(tone(kHop, 0.5f)));

  a.reset();
  EXPECT_TRUE(a.reset_pending());
  analyze_ok(a);  // the ring still holds four frames, the runner sees silence
  for (double e : frame_energies(*p.log)) EXPECT_EQ(e, 0.0);

  ASSERT_TRUE(c.buffer(tone(kHop, 0.5f)));
  EXPECT_FALSE(a.reset_pending());
  analyze_ok(a);  // cleared, then the one frame collected since
  const auto e = frame_energies(*p.log);
  EXPECT_GT(e[0], 0.0);
  for (std::size_t f = 1; f < kFrames; ++f) EXPECT_EQ(e[f], 0.0) << f;
}

TEST(AnalyzerPair, RefusedBlockStillCarriesOutAPendingReset) {
  Pair p = make_pair();
  processor::Collector& c = *p.halves.collector;
  processor::Analyzer& a = *p.halves.analyzer;
  ASSERT_TRUE(c.initialize(kRate, kHop, false));
  for (int k = 0; k < 4; ++k) ASSERT_TRUE(c.buffer(tone(kHop, 0.5f)));
  a.reset();
  EXPECT_EQ(support::refusal(c.buffer(tone(kHop + 1, 0.5f))), ProcessorError::AudioConfigMismatch);
  EXPECT_FALSE(a.reset_pending());
  analyze_ok(a);  // read from the cleared ring
  for (double e : frame_energies(*p.log)) EXPECT_EQ(e, 0.0);
}

TEST(AnalyzerPair, AnalysesAnswerNotAllowedOnceTheSessionEnds) {
  Pair p = make_pair();
  processor::Analyzer& a = *p.halves.analyzer;
  analyze_ok(a);
  a.terminate_session();
  // The session task handles the end on the telemetry thread; wait for it (bounded).
  std::optional<ProcessorError> error;
  for (int i = 0; i < 2000 && error != ProcessorError::ProcessingNotAllowed; ++i) {
    error = support::refusal(a.analyze());
    if (error != ProcessorError::ProcessingNotAllowed)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(error, ProcessorError::ProcessingNotAllowed);
  const std::size_t calls = p.log->calls;
  EXPECT_EQ(support::refusal(a.analyze()), ProcessorError::ProcessingNotAllowed);
  EXPECT_EQ(p.log->calls, calls);  // the runner does not run
}

TEST(AnalyzerPair, MinFramesAboveMaxFramesRefusesEveryAnalysis) {
  Pair p = make_pair(kFrames + 1);
  EXPECT_EQ(support::refusal(p.halves.analyzer->analyze()), ProcessorError::Internal);
  p.halves.analyzer->reset();
  EXPECT_EQ(support::refusal(p.halves.analyzer->analyze()), ProcessorError::Internal);
  EXPECT_EQ(p.log->calls, 0u);
}

TEST(Collector, Statuses) {
  Pair p = make_pair();
  processor::Collector& c = *p.halves.collector;
  EXPECT_EQ(support::refusal(c.buffer(tone(kHop, 0.1f))), ProcessorError::NotInitialized);
  struct Init {
    std::uint32_t rate;
    std::size_t block;
    bool variable;
    std::optional<ProcessorError> expected;
  };
  const Init inits[] = {
      {7999, kHop, false, ProcessorError::AudioConfigUnsupported},
      {192001, kHop, false, ProcessorError::AudioConfigUnsupported},
      {kRate, 0, false, ProcessorError::AudioConfigUnsupported},
      {8000, 100, true, std::nullopt},
      {192000, 7, false, std::nullopt},
  };
  for (const Init& i : inits) {
    EXPECT_EQ(support::refusal(c.initialize(i.rate, i.block, i.variable)), i.expected)
        << i.rate << " " << i.block;
    EXPECT_EQ(c.initialized(), !i.expected.has_value());
  }
  // A refused initialisation leaves the collector unusable.
  EXPECT_EQ(support::refusal(c.initialize(4000, kHop, false)), ProcessorError::AudioConfigUnsupported);
  EXPECT_EQ(support::refusal(c.buffer(tone(kHop, 0.1f))), ProcessorError::NotInitialized);

  struct Block {
    bool variable;
    std::size_t length;
    std::optional<ProcessorError> expected;
  };
  const Block blocks[] = {
      {false, 48, std::nullopt},
      {false, 47, ProcessorError::AudioConfigMismatch},
      {false, 49, ProcessorError::AudioConfigMismatch},
      {false, 0, ProcessorError::AudioConfigMismatch},
      {true, 48, std::nullopt},
      {true, 1, std::nullopt},
      {true, 0, std::nullopt},
      {true, 49, ProcessorError::AudioConfigMismatch},
  };
  for (const Block& b : blocks) {
    ASSERT_TRUE(c.initialize(kRate, 48, b.variable));
    EXPECT_EQ(support::refusal(c.buffer(tone(b.length, 0.1f))), b.expected) << b.variable << " " << b.length;
  }
}

// The collector sizes its block adapter through the processor's checked plan: both accept and
// refuse the same configurations, huge block sizes included (which once escaped the collector as
// an exception from its ring's allocation).
TEST(Collector, RefusesWhatTheProcessorRefuses) {
  Pair p = make_pair();
  processor::Collector& c = *p.halves.collector;
  processor::PipelineSpec spec;
  spec.kind = zelmodel::MetadataKind::Enhancement;
  spec.stft = processor::StftSettings{kFft, kFft, kHop, kRate, false};
  auto engine = support::engine_of(spec, support::passthrough_runner(), std::nullopt);
  ASSERT_TRUE(engine.ok());
  auto& processor = *engine;
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  struct Init {
    std::uint32_t rate;
    std::size_t block;
    bool refused;
  };
  const Init inits[] = {
      {kRate, kHop, false},
      {8000, 1, false},
      {192000, 4097, false},
      {7999, kHop, true},
      {192001, kHop, true},
      {kRate, 0, true},
      {kRate, std::size_t{1} << 40, false},  // block + latency at the limit: planned, then not allocated
      {kRate, (std::size_t{1} << 40) + 1, true},
      {kRate, std::size_t{1} << 61, true},
      {kRate, (std::size_t{1} << 62) + 5, true},
      {kRate, std::size_t{1} << 63, true},
      {kRate, max - 16, true},
      {kRate, max, true},
  };
  for (const Init& i : inits) {
    for (const bool variable : {false, true}) {
      const auto planned = processor::plan_block(c.pipeline().spec(), i.rate, i.block, variable);
      // Blocks near the limit pass the plan but not the allocation, which must refuse too: only
      // the plan is compared there, so that the test does not depend on the machine's memory.
      if (i.block == std::size_t{1} << 40) {
        EXPECT_EQ(planned.has_value(), !variable) << "latency of a variable block passes the limit";
        continue;
      }
      EXPECT_EQ(!planned.has_value(), i.refused) << i.rate << " " << i.block << " " << variable;
      const auto from_processor = support::refusal(processor->initialize(i.rate, i.block, variable));
      const auto from_collector = support::refusal(c.initialize(i.rate, i.block, variable));
      EXPECT_EQ(from_collector, from_processor) << i.rate << " " << i.block << " " << variable;
      EXPECT_EQ(from_collector.has_value(), i.refused) << i.rate << " " << i.block << " " << variable;
      EXPECT_EQ(c.initialized(), !i.refused);
    }
  }
}

TEST(AnalyzerPair, CreationRefusals) {
  auto log = std::make_shared<support::AnalysisLog>();
  const auto status = [&](zelmodel::ModelMetadata metadata) {
    auto created = processor::create_analyzer_pair(support::scripted_analysis(std::move(metadata), log));
    return c_status(created);
  };
  EXPECT_EQ(status(support::analysis_metadata(kRate, kFft, kHop, kFrames, 1)), 0u);
  // Not Analysis metadata.
  EXPECT_EQ(status(zelmodel::ModelMetadata(zelmodel::ModelMetadata::Vad{})), 105u);
  // An STFT that cannot run, and a ring of no frames.
  EXPECT_EQ(status(support::analysis_metadata(kRate, 0, kHop, kFrames, 1)), 105u);
  EXPECT_EQ(status(support::analysis_metadata(kRate, kFft, kHop, 0, 0)), 105u);
  // Analysis metadata, but the runner is not of the analysis kind.
  auto mismatched = model_runner::RuntimeModel(
      std::make_unique<LabelledVadRunner>(support::analysis_metadata(kRate, kFft, kHop, kFrames, 1)));
  auto created = processor::create_analyzer_pair(std::move(mismatched));
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(c_status(created.error()), 105u);
}

TEST(AnalyzerPair, EitherHalfMayGoFirst) {
  for (bool collector_first : {true, false}) {
    Pair p = make_pair();
    ASSERT_TRUE(p.halves.collector->initialize(kRate, kHop, false));
    ASSERT_TRUE(p.halves.collector->buffer(tone(kHop, 0.3f)));
    if (collector_first) {
      p.halves.collector.reset();
      analyze_ok(*p.halves.analyzer);  // the last published snapshot stays readable
      EXPECT_GT(frame_energies(*p.log)[0], 0.0);
      p.halves.analyzer->reset();
      analyze_ok(*p.halves.analyzer);
    } else {
      p.halves.analyzer.reset();
      EXPECT_TRUE(p.halves.collector->buffer(tone(kHop, 0.3f)));
    }
  }
}

}  // namespace
