/*
 * Builds enhancement, VAD and collection pipelines from hand-written specs and checks which specs
 * are refused, how a built pipeline sizes itself for a sample rate, and what it does hop by hop. A
 * spec goes through support::pipeline_of to become a pipeline, initialize fits that pipeline to a
 * rate and latency, and only then do the tests feed it audio through enhance or hop. Refusals from
 * both stages pass through refusal, which reduces them to an optional error kind that can be
 * compared directly. The state shared between tests is the process environment, so a variable has
 * to be set before the pipeline meant to see it is built, and PipelineEnv clears it around each
 * test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fake_runners.h"
#include "processor/admitted.h"
#include "processor/collection_pipeline.h"
#include "processor/enhancement_pipeline.h"
#include "processor/vad_pipeline.h"

namespace {

using processor::CollectionPipeline;
using processor::EnhancementPipeline;
using processor::PipelineSpec;
using processor::ProcessorError;
using zelmodel::MetadataKind;

constexpr ProcessorError kUnsupported = ProcessorError::ModelTypeUnsupported;

// Two overloads let refusal accept either result type: initialize fails with a bare
// ProcessorError, while creation fails with a CreationError that carries the kind as a field.
ProcessorError kind_of(ProcessorError error) { return error; }
ProcessorError kind_of(const processor::CreationError& error) { return error.kind; }

// Why a pipeline was refused; nothing when it was built.
template <typename Created>
std::optional<ProcessorError> refusal(const Created& created) {
  // Success maps to nullopt, so a table can hold nullopt as the expected outcome and one EXPECT_EQ
  // covers both acceptance and refusal.
  if (created) return std::nullopt;
  return kind_of(created.error());
}

// The baseline that other specs are edited from. A hop of 480 at 48000 Hz lasts 10 ms, so 100 hops
// make one second, and a 960-point FFT gives 960 / 2 + 1 = 481 bins. The limits in ModelBounds are
// worked out from these numbers, so changing them here moves those edges.
PipelineSpec enhancement(std::optional<processor::DynamicOaSettings> oa = std::nullopt) {
  PipelineSpec spec;
  spec.kind = MetadataKind::Enhancement;
  spec.stft = processor::StftSettings{960, 960, 480, 48000, false};
  spec.dynamic_oa = oa;
  return spec;
}

// The mixer values that later tests expect back when no override applies: smoothing 0.01 s, low
// clip 0.2, threshold maximum 0.6 and maximum dry/wet 0.8. The trailing 0.7 and 0.1 reappear as
// the routing's probability threshold and as its hop limit in seconds.
processor::DynamicOaSettings oa_settings() {
  return processor::DynamicOaSettings{processor::SmoothMixerConfig{0.01f, 0.0f, 0.05f, 0.2f, 0.6f, 0.8f},
                                      0.7f, 0.1f};
}

// The processed hops joined end to end, with one statistics object that every hop of the run adds
// to.
struct HopRun {
  std::vector<float> output;
  processor::PipelineStatistics stats;
};

// Feeds the input through enhance one hop at a time, at the hop size the front end has at that
// moment. The pipeline must therefore already be initialised for the rate the input was made for:
// 480 samples a hop at 48 kHz, but 160 at 16 kHz.
HopRun run_hops(EnhancementPipeline& p, model_runner::EnhancementModelInterface& runner,
                const std::vector<float>& input, const processor::EnhanceParameters& params) {
  HopRun r;
  const std::size_t h = p.front_end().hop_size();
  // A trailing piece shorter than a hop is dropped, so callers pass whole multiples of the hop
  // when they compare sample counts with the input size.
  for (std::size_t pos = 0; pos + h <= input.size(); pos += h) {
    // enhance overwrites the buffer it is given, so each hop is copied out first. The caller's
    // input stays intact and can be run again through a second pipeline.
    std::vector<float> hop(input.begin() + static_cast<std::ptrdiff_t>(pos),
                           input.begin() + static_cast<std::ptrdiff_t>(pos + h));
    p.enhance(runner, hop, params, r.stats);
    r.output.insert(r.output.end(), hop.begin(), hop.end());
  }
  return r;
}

// Whether the pipeline for the settings' kind can be built.
bool pipeline_builds(const PipelineSpec& spec) {
  // Analysis and enrollment share the collection pipeline. The default branch takes the remaining
  // kinds, which are the enhancement ones.
  switch (spec.kind) {
    case MetadataKind::Vad:
      return support::pipeline_of<processor::VadPipeline>(spec).ok();
    case MetadataKind::Analysis:
    case MetadataKind::Enrollment:
      return support::pipeline_of<processor::CollectionPipeline>(spec).ok();
    default:
      return support::pipeline_of<processor::EnhancementPipeline>(spec).ok();
  }
}

// Unsets the pipeline's environment variables for one test and restores nothing:
// the tests of this binary never rely on them being set.
class PipelineEnv : public testing::Test {
 protected:
  // Also called directly from inside SmoothMixerOverrides to clear the variables between table
  // rows, so it must stay safe to repeat within a test.
  void SetUp() override {
    for (const char* name :
         {EnhancementPipeline::kDisableRoutingEnv, EnhancementPipeline::kSkipPostprocessingEnv,
          EnhancementPipeline::kLowClipEnv, EnhancementPipeline::kThresholdMaxEnv,
          EnhancementPipeline::kMaxDryWetEnv, EnhancementPipeline::kSmoothingTimeEnv}) {
      ::unsetenv(name);
    }
  }
  // Clearing again afterwards keeps a variable set by one test from reaching later tests in the
  // same process, including those that do not use this fixture.
  void TearDown() override { SetUp(); }
};

using PipelineConstruction = PipelineEnv;

// The suite names in this file are aliases of PipelineEnv, so the tests get their own group names
// while sharing its environment handling. This one hands over a 16 kHz STFT and VAD settings that
// differ from the fixed ones, so the values read back can't have come from the spec.
TEST_F(PipelineConstruction, DefaultEnhancementAt48k) {
  PipelineSpec spec;
  spec.kind = MetadataKind::DefaultEnhancement;
  spec.stft = processor::StftSettings{320, 320, 160, 16000, true};  // ignored: the fixed setup applies
  spec.vad = processor::VadSettings{2.0f, 0.5f, 0.5f};              // ignored as well
  auto created = support::pipeline_of<processor::EnhancementPipeline>(spec);
  ASSERT_TRUE(created.ok());
  auto& p = *created;
  EXPECT_EQ(p->front_end().fft_size(), 960u);
  EXPECT_EQ(p->front_end().hop_size(), 480u);
  EXPECT_EQ(p->front_end().dry_delay(), 480u);
  EXPECT_EQ(p->front_end().model_bins(), 481u);
  const auto* energy = p->energy_detector();
  // An ASSERT rather than an EXPECT, because the checks below dereference the pointer.
  ASSERT_NE(energy, nullptr);
  EXPECT_FLOAT_EQ(energy->threshold(), 1e-6f);
  EXPECT_EQ(energy->window_length(), 6u);
  EXPECT_EQ(energy->hold_threshold(), 3u);
  EXPECT_EQ(energy->min_speech_frames(), 0u);
  EXPECT_FLOAT_EQ(p->energy_vad_state()->max_hold.load(), 3.0f);
  EXPECT_FLOAT_EQ(p->energy_vad_state()->sensitivity.load(), 6.0f);
  EXPECT_FALSE(p->has_smooth_mixer());
}

// Three pipelines are built under three environments, each after its variables are set. With
// routing enabled the gain starts at 0, and with routing disabled it is 1.
TEST_F(PipelineConstruction, RoutingFromTheModelAndTheEnvironment) {
  auto created = support::pipeline_of<processor::EnhancementPipeline>(enhancement(oa_settings()));
  ASSERT_TRUE(created.ok());
  auto& p = *created;
  EXPECT_TRUE(p->routing().enabled());
  EXPECT_EQ(p->routing().probability_threshold(), 0.7f);
  EXPECT_EQ(p->routing().hop_limit(), 10u);  // 0.1 s at 48000 / 480
  EXPECT_EQ(p->routing().gain(), 0.0f);
  ::setenv(EnhancementPipeline::kDisableRoutingEnv, "0", 1);  // presence alone counts
  ::setenv(EnhancementPipeline::kSkipPostprocessingEnv, "", 1);
  auto q = support::pipeline_of<processor::EnhancementPipeline>(enhancement(oa_settings())).value();
  EXPECT_FALSE(q->routing().enabled());
  EXPECT_EQ(q->routing().gain(), 1.0f);
  EXPECT_TRUE(q->skip_postprocessing());
  ::setenv(EnhancementPipeline::kDisableRoutingEnv, "\xff", 1);  // not UTF-8: as if unset
  // This spec has no dynamic OA record, so it also shows that routing is enabled without one.
  EXPECT_TRUE(
      support::pipeline_of<processor::EnhancementPipeline>(enhancement()).value()->routing().enabled());
}

// In order, the settings have a hop of zero, a hop one sample longer than the FFT, all sizes zero,
// and a sample rate of zero.
TEST_F(PipelineConstruction, UnusableModelStftIsRefused) {
  for (auto stft :
       {processor::StftSettings{960, 960, 0, 48000, false},
        processor::StftSettings{960, 960, 961, 48000, false}, processor::StftSettings{0, 0, 0, 48000, false},
        processor::StftSettings{960, 960, 480, 0, false}}) {
    PipelineSpec spec = enhancement();
    spec.stft = stft;
    EXPECT_EQ(refusal(support::pipeline_of<processor::EnhancementPipeline>(spec)), kUnsupported)
        << stft.fft_size << " " << stft.hop_size;
  }
  PipelineSpec huge = enhancement();
  // Half the range of size_t cannot be turned into samples without wrapping: multiplied by a
  // 480-sample hop it exceeds the type many times over. The spec has to be refused instead of
  // yielding a small, wrapped size.
  huge.lookahead = std::numeric_limits<std::size_t>::max() / 2;
  EXPECT_EQ(refusal(support::pipeline_of<processor::EnhancementPipeline>(huge)), kUnsupported);
}

// The model bounds (README, "Model bounds"): each accepted at its edge and refused just beyond,
// by within_model_bounds and by the pipeline built from it. Only what would stop, stall or make
// NaN of the audio is refused: the factors of the audio beyond 10 in magnitude or non-finite; the
// mixer's thresholds and smoothing time, the factors' signs and high stored rates are the model's.
TEST_F(PipelineConstruction, ModelBounds) {
  using Edit = std::function<void(PipelineSpec&)>;
  // One row of the table: edit changes a fresh baseline spec, and accepted is the answer expected
  // from both the bounds check and the construction.
  struct Case {
    const char* what;
    MetadataKind kind;
    Edit edit;
    bool accepted;
  };
  // Takes the rate first, while StftSettings stores it after the sizes, so the arguments are
  // reordered here. The returned lambda captures by value because it runs long after this call has
  // returned.
  const auto stft = [](std::uint32_t rate, std::size_t fft, std::size_t window, std::size_t hop) {
    return [=](PipelineSpec& s) { s.stft = processor::StftSettings{fft, window, hop, rate, false}; };
  };
  // Attaches the mixer record before applying the change, since the baseline spec has no record
  // and the change needs one to write to.
  const auto mixer = [](std::function<void(processor::SmoothMixerConfig&)> change) {
    return [=](PipelineSpec& s) {
      s.dynamic_oa = oa_settings();
      change(s.dynamic_oa->mixer);
    };
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  constexpr auto E = MetadataKind::Enhancement;
  constexpr auto A = MetadataKind::Analysis;
  // Most limits come as a pair of rows on either side of the edge. A lookahead of 100 hops of 10
  // ms is exactly one second and 101 is too long; an FFT of 16384 with a hop of 256 is exactly 64
  // hops, and a hop of 255 goes over. For analysis, 2^22 / 481 rounds down to 8719 frames, or
  // 4193839 values, while 8720 frames give 4194320 and pass 4194304. Among the mixer rows, only
  // the maximum dry/wet can cause a refusal.
  const Case cases[] = {
      {"the 48 kHz model", E, [](PipelineSpec&) {}, true},
      {"stored rate 8000", E, stft(8000, 256, 256, 128), true},
      {"stored rate 7999", E, stft(7999, 256, 256, 128), false},
      {"stored rate 2", E, stft(2, 960, 960, 480), false},
      {"stored rate 192000", E, stft(192000, 960, 960, 480), true},
      {"stored rate 192001", E, stft(192001, 960, 960, 480), true},
      {"stored rate 2^32 - 1", E, stft(std::numeric_limits<std::uint32_t>::max(), 16384, 16384, 8192), true},
      {"fft 16384", E, stft(48000, 16384, 16384, 8192), true},
      {"fft 16385", E, stft(48000, 16385, 16385, 8192), false},
      {"fft 512000, hop 46", E, stft(48000, 512000, 512000, 46), false},
      {"fft 2^32 + 1", E, stft(48000, (std::size_t{1} << 32) + 1, 960, 480), false},
      {"window 0", E, stft(48000, 960, 0, 480), false},
      {"window above the fft", E, stft(48000, 960, 961, 480), false},
      {"hop above the fft", E, stft(48000, 960, 960, 961), false},
      {"fft 64 hops", E, stft(48000, 16384, 16384, 256), true},
      {"fft above 64 hops", E, stft(48000, 16384, 16384, 255), false},
      {"lookahead of 1 s", E, [](PipelineSpec& s) { s.lookahead = 100; }, true},
      {"lookahead above 1 s", E, [](PipelineSpec& s) { s.lookahead = 101; }, false},
      {"lookahead of 2^20 hops", E, [](PipelineSpec& s) { s.lookahead = std::size_t{1} << 20; }, false},
      {"lookahead that overflows", E, [](PipelineSpec& s) { s.lookahead = SIZE_MAX / 2; }, false},
      {"network holding back more than the lookahead", E,
       [](PipelineSpec& s) {
         // The two lookaheads are bounded separately: the network's may exceed the spec's as long
         // as each stays within its own second.
         s.lookahead = 1;
         s.network_lookahead = 2;
       },
       true},
      {"network holding back 1 s", E, [](PipelineSpec& s) { s.network_lookahead = 100; }, true},
      {"network holding back above 1 s", E, [](PipelineSpec& s) { s.network_lookahead = 101; }, false},
      {"network holding back 2^20 hops", E,
       [](PipelineSpec& s) { s.network_lookahead = std::size_t{1} << 20; }, false},
      {"network lookahead that overflows", E, [](PipelineSpec& s) { s.network_lookahead = SIZE_MAX / 2; },
       false},
      {"analysis of 2^22 values", A, [](PipelineSpec& s) { s.frames = (std::size_t{1} << 22) / 481; }, true},
      {"analysis above 2^22 values", A, [](PipelineSpec& s) { s.frames = (std::size_t{1} << 22) / 481 + 1; },
       false},
      {"analysis of 2^30 frames", A, [](PipelineSpec& s) { s.frames = std::size_t{1} << 30; }, false},
      {"analysis without frames", A, [](PipelineSpec& s) { s.frames = 0; }, false},
      {"gain factor 0", E, [](PipelineSpec& s) { s.gain_factor = 0.0f; }, true},
      {"gain factor NaN", E, [=](PipelineSpec& s) { s.gain_factor = nan; }, false},
      {"gain factor inf", E, [=](PipelineSpec& s) { s.gain_factor = inf; }, false},
      {"gain factor -inf", E, [=](PipelineSpec& s) { s.gain_factor = -inf; }, false},
      {"gain factor 1.25", E, [](PipelineSpec& s) { s.gain_factor = 1.25f; }, true},
      {"gain factor 10", E, [](PipelineSpec& s) { s.gain_factor = 10.0f; }, true},
      {"gain factor above 10", E, [](PipelineSpec& s) { s.gain_factor = 10.5f; }, false},
      {"gain factor 3e38", E, [](PipelineSpec& s) { s.gain_factor = 3e38f; }, false},
      {"gain factor below 0", E, [](PipelineSpec& s) { s.gain_factor = -0.5f; }, true},
      {"gain factor -10", E, [](PipelineSpec& s) { s.gain_factor = -10.0f; }, true},
      {"gain factor below -10", E, [](PipelineSpec& s) { s.gain_factor = -10.5f; }, false},
      {"default level 1", E, [](PipelineSpec& s) { s.default_level = 1.0f; }, true},
      {"default level NaN", E, [=](PipelineSpec& s) { s.default_level = nan; }, false},
      {"default level inf", E, [=](PipelineSpec& s) { s.default_level = inf; }, false},
      {"default level -inf", E, [=](PipelineSpec& s) { s.default_level = -inf; }, false},
      {"default level 3", E, [](PipelineSpec& s) { s.default_level = 3.0f; }, true},
      {"default level -0.5", E, [](PipelineSpec& s) { s.default_level = -0.5f; }, true},
      {"default level 10", E, [](PipelineSpec& s) { s.default_level = 10.0f; }, true},
      {"default level above 10", E, [](PipelineSpec& s) { s.default_level = 10.5f; }, false},
      {"default level below -10", E, [](PipelineSpec& s) { s.default_level = -10.5f; }, false},
      {"mixer record", E, mixer([](processor::SmoothMixerConfig&) {}), true},
      {"mixer low clip 1", E, mixer([](processor::SmoothMixerConfig& m) { m.low_clip = 1.0f; }), true},
      {"mixer low clip NaN", E, mixer([=](processor::SmoothMixerConfig& m) { m.low_clip = nan; }), true},
      {"mixer threshold maximum NaN", E,
       mixer([=](processor::SmoothMixerConfig& m) { m.threshold_max = nan; }), true},
      {"mixer threshold maximum inf", E,
       mixer([=](processor::SmoothMixerConfig& m) { m.threshold_max = inf; }), true},
      {"mixer maximum dry/wet NaN", E, mixer([=](processor::SmoothMixerConfig& m) { m.max_dry_wet = nan; }),
       false},
      {"mixer maximum dry/wet inf", E, mixer([=](processor::SmoothMixerConfig& m) { m.max_dry_wet = inf; }),
       false},
      {"mixer maximum dry/wet 1", E, mixer([](processor::SmoothMixerConfig& m) { m.max_dry_wet = 1.0f; }),
       true},
      {"mixer maximum dry/wet -10", E, mixer([](processor::SmoothMixerConfig& m) { m.max_dry_wet = -10.0f; }),
       true},
      {"mixer maximum dry/wet above 10", E,
       mixer([](processor::SmoothMixerConfig& m) { m.max_dry_wet = 10.5f; }), false},
      {"mixer smoothing of 10 s", E, mixer([](processor::SmoothMixerConfig& m) { m.smoothing_time = 10.0f; }),
       true},
      {"mixer smoothing above 10 s", E,
       mixer([](processor::SmoothMixerConfig& m) { m.smoothing_time = 10.5f; }), true},
      {"mixer smoothing of 1.8e19 s", E,
       mixer([](processor::SmoothMixerConfig& m) { m.smoothing_time = 1.8e19f; }), true},
  };
  // Each case starts from a new spec, so rows do not affect one another and can be reordered or
  // removed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PipelineSpec spec = enhancement();
    spec.kind = c.kind;
    // Analysis is refused without frames, so a small valid count is filled in first. It must come
    // before the edit, or the row that sets frames to 0 would be overwritten and wrongly accepted.
    if (c.kind == A) spec.frames = 8;
    c.edit(spec);
    // The predicate and the real construction are checked against the same expectation, so the two
    // cannot drift apart unnoticed.
    EXPECT_EQ(processor::within_model_bounds(spec), c.accepted);
    EXPECT_EQ(pipeline_builds(spec), c.accepted);
  }
  // Kinds that never use the levels or a mixer record do not look at them.
  PipelineSpec vad = enhancement(oa_settings());
  // Starting from a spec with an OA record matters here, because the mixer field is reached
  // through the optional below. Either NaN would get the same spec refused as an enhancement
  // model.
  vad.kind = MetadataKind::Vad;
  vad.gain_factor = nan;
  vad.dynamic_oa->mixer.max_dry_wet = nan;
  EXPECT_TRUE(processor::within_model_bounds(vad));
}

// Each kind is admitted for the one pipeline that runs it, whatever else the settings hold, and
// that pipeline is built of it. An engine refuses a runner whose pipeline is another role's
// (Status.RefusedCreations).
TEST_F(PipelineConstruction, EachPipelineTakesItsOwnKinds) {
  using processor::EngineRole;
  // Pairs a model kind with the engine role that its admission should report.
  struct Case {
    MetadataKind kind;
    EngineRole role;
  };
  const Case cases[] = {
      {MetadataKind::Enhancement, EngineRole::Processor},
      {MetadataKind::TseEnhancement, EngineRole::Processor},
      {MetadataKind::DefaultEnhancement, EngineRole::Processor},
      {MetadataKind::Vad, EngineRole::Vad},
      {MetadataKind::Analysis, EngineRole::AnalyzerPair},
      {MetadataKind::Enrollment, EngineRole::AnalyzerPair},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    PipelineSpec spec = enhancement(oa_settings());
    spec.kind = c.kind;
    // VAD settings and a frame count are filled in for every kind, next to the OA record, so each
    // kind finds what it needs and the role can only follow from the kind.
    spec.vad = processor::VadSettings{0.5f, 0.0f, 0.1f};
    spec.frames = 4;
    const auto admission = processor::admit_spec(spec);
    // The admission is dereferenced from here on, so a refusal has to end the test at this point.
    ASSERT_TRUE(admission.ok()) << admission.error();
    EXPECT_EQ(admission->role(), c.role);
    // Switching on the expected role picks the pipeline class, and its create is called with the
    // admission itself, so the same object must satisfy both the role check and the construction.
    switch (c.role) {
      case EngineRole::Processor:
        EXPECT_TRUE(processor::EnhancementPipeline::create(*admission).ok());
        break;
      case EngineRole::Vad:
        EXPECT_TRUE(processor::VadPipeline::create(*admission).ok());
        break;
      case EngineRole::AnalyzerPair:
        EXPECT_TRUE(CollectionPipeline::create(*admission).ok());
        break;
    }
  }
}

using PipelineInitialisation = PipelineEnv;

// Every pipeline sizes itself for a rate or says why not: a rate its STFT cannot run at, or an
// adapter latency that no ring can hold, is an unsupported audio configuration.
TEST_F(PipelineInitialisation, RefusedSizesAreUnsupportedConfigurations) {
  // Builds a new pipeline for every call, so a refused size leaves nothing behind for the next
  // case. The value() calls assume a spec that can be built; only initialize is meant to fail
  // here.
  const auto initialize = [](const PipelineSpec& spec, std::uint32_t rate,
                             std::size_t latency) -> common::Result<void, ProcessorError> {
    switch (spec.kind) {
      case MetadataKind::Vad:
        return support::pipeline_of<processor::VadPipeline>(spec).value()->initialize(rate, latency);
      case MetadataKind::Analysis:
      case MetadataKind::Enrollment:
        return support::pipeline_of<processor::CollectionPipeline>(spec).value()->initialize(rate, latency);
      default:
        return support::pipeline_of<processor::EnhancementPipeline>(spec).value()->initialize(rate, latency);
    }
  };
  constexpr ProcessorError kRefused = ProcessorError::AudioConfigUnsupported;
  struct Case {
    std::uint32_t rate;
    std::size_t latency;
    std::optional<ProcessorError> expected;
  };
  // The latency need not be a multiple of the hop: 479 is one short of three 160-sample hops at 16
  // kHz and is accepted. At a rate of 1 Hz the FFT would scale to 960 / 48000 = 0.02 samples. The
  // last two rows ask for latencies far too large to allocate, which must come back as an error
  // and not as a failed allocation.
  const Case cases[] = {
      {48000, 0, std::nullopt},
      {16000, 479, std::nullopt},
      {0, 0, kRefused},
      {1, 0, kRefused},  // the 960-sample FFT shrinks to nothing
      {48000, std::size_t{1} << 40, kRefused},
      {48000, std::numeric_limits<std::size_t>::max(), kRefused},
  };
  for (const MetadataKind kind :
       {MetadataKind::Enhancement, MetadataKind::Vad, MetadataKind::Analysis, MetadataKind::Enrollment}) {
    PipelineSpec spec = enhancement(oa_settings());
    spec.kind = kind;
    spec.vad = processor::VadSettings{0.5f, 0.0f, 0.1f};
    spec.frames = 4;
    for (const Case& c : cases) {
      EXPECT_EQ(refusal(initialize(spec, c.rate, c.latency)), c.expected)
          << static_cast<int>(kind) << " at " << c.rate << " Hz, latency " << c.latency;
    }
  }
}

// The hop scales with the rate, 160 samples at 16 kHz and 441 at 44.1 kHz, so a frame stays 10 ms
// long. Durations in seconds therefore give the same frame counts after each initialize: 0.1 s is
// 10 frames at both rates.
TEST_F(PipelineInitialisation, DurationsSurviveARateChange) {
  PipelineSpec spec = enhancement();
  spec.vad = processor::VadSettings{3.0f, 0.1f, 0.2f};
  auto p = support::pipeline_of<processor::EnhancementPipeline>(spec).value();
  ASSERT_TRUE(p->initialize(16000, 0));
  // The pointer is fetched once and read again after the second initialize, so the test relies on
  // the detector staying in place when the pipeline is resized.
  const auto* energy = p->energy_detector();
  // The window is twice the 20 frames of the hold duration.
  EXPECT_EQ(energy->window_length(), 40u);  // 0.2 s at hop 160 = 20 frames
  EXPECT_EQ(energy->min_speech_frames(), 10u);
  EXPECT_FLOAT_EQ(p->energy_vad_state()->max_hold.load(), 3.0f);
  ASSERT_TRUE(p->initialize(44100, 0));
  EXPECT_EQ(energy->window_length(), 40u);
  EXPECT_EQ(energy->min_speech_frames(), 10u);
  // Unlike the frame counts, the delay is kept in samples and does follow the rate: 480 * 44100 /
  // 48000 = 441.
  EXPECT_EQ(p->front_end().dry_delay(), 441u);
}

// Each mixer override is used when it parses and lies in the range the mixer can use, and
// otherwise leaves the model's value (low clip 0.2, threshold maximum 0.6, maximum dry/wet 0.8,
// smoothing 0.01 s). Whatever the value, the audio stays finite.
TEST_F(PipelineInitialisation, SmoothMixerOverrides) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    float expected;     // the value the mixer uses (seconds for the smoothing time)
  };
  // The rows mark out the accepted ranges: low clip and threshold maximum take 0 but not 1,
  // maximum dry/wet takes both 0 and 1, and smoothing takes 0 to 10 seconds. These are narrower
  // than what a model may store, since a model's maximum dry/wet of -10 is accepted. A leading
  // space is enough to make a value unparsable.
  const std::pair<const char*, std::vector<Case>> table[] = {
      {EnhancementPipeline::kLowClipEnv,
       {{"unset", nullptr, 0.2f},
        {"in range", "0.9", 0.9f},
        {"zero", "0", 0.0f},
        {"NaN", "nan", 0.2f},
        {"inf", "inf", 0.2f},
        {"-inf", "-inf", 0.2f},
        {"negative", "-0.5", 0.2f},
        {"one", "1", 0.2f},
        {"huge", "1e30", 0.2f},
        {"unparsable", "abc", 0.2f},
        {"spaces", " 0.3", 0.2f}}},
      {EnhancementPipeline::kThresholdMaxEnv,
       {{"unset", nullptr, 0.6f},
        {"in range", "0.25", 0.25f},
        {"zero", "0", 0.0f},
        {"NaN", "NaN", 0.6f},
        {"inf", "infinity", 0.6f},
        {"-inf", "-inf", 0.6f},
        {"negative", "-0.01", 0.6f},
        {"one", "1.0", 0.6f},
        {"huge", "3.4e38", 0.6f}}},
      {EnhancementPipeline::kMaxDryWetEnv,
       {{"unset", nullptr, 0.8f},
        {"in range", "0.3", 0.3f},
        {"zero", "0", 0.0f},
        {"one", "1", 1.0f},
        {"NaN", "nan", 0.8f},
        {"inf", "inf", 0.8f},
        {"-inf", "-inf", 0.8f},
        {"negative", "-0.5", 0.8f},
        {"above one", "1.5", 0.8f},
        {"huge", "1e30", 0.8f}}},
      {EnhancementPipeline::kSmoothingTimeEnv,
       {{"unset", nullptr, 0.01f},
        {"in range", "0.02", 0.02f},
        {"zero", "0", 0.0f},
        {"longest", "10", 10.0f},
        {"NaN", "nan", 0.01f},
        {"inf", "inf", 0.01f},
        {"-inf", "-inf", 0.01f},
        {"negative", "-0.5", 0.01f},
        {"beyond", "10.5", 0.01f},
        {"huge", "1e5", 0.01f},
        {"unparsable", "abc", 0.01f}}},
  };
  // Reports a speech probability of 0.9, above the model's threshold of 0.7, so the mixer has a
  // probability to work with during the runs.
  support::PassthroughRunner speech(std::make_shared<support::RunnerLog>(), 0.9f);
  // The fixed seed gives the same 40 hops of noise on every run, so a failing case can be
  // reproduced.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> input(480 * 40);
  for (float& v : input) v = d(rng);
  for (const auto& [variable, cases] : table) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(variable) + " " + c.name);
      // Clears what the previous row set, so at most one override is in force and the unset rows
      // really see the model's values.
      SetUp();
      if (c.value != nullptr) ::setenv(variable, c.value, 1);
      auto p = support::pipeline_of<processor::EnhancementPipeline>(enhancement(oa_settings())).value();
      ASSERT_TRUE(p->initialize(48000, 0));
      const processor::SmoothMixer* mixer = p->smooth_mixer();
      ASSERT_NE(mixer, nullptr);
      // Held as a std::string so that the comparisons below compare text and not pointer
      // addresses.
      const std::string name = variable;
      if (name == EnhancementPipeline::kSmoothingTimeEnv) {
        // The mixer keeps this time as a sample count, so the expected seconds are converted: 0.01
        // s becomes 480 samples, and the longest accepted 10 s becomes 480000.
        EXPECT_EQ(mixer->smoothing_length(), static_cast<std::int32_t>(std::lround(c.expected * 48000.0f)));
      } else {
        const float used = name == EnhancementPipeline::kLowClipEnv        ? mixer->low_clip()
                           : name == EnhancementPipeline::kThresholdMaxEnv ? mixer->threshold_max()
                                                                           : mixer->max_dry_wet();
        EXPECT_EQ(used, c.expected);
      }
      // Checking the getters alone would not show that the value is harmless in use, so 40 hops of
      // noise are run with every override. The leading false turns statistics off.
      const auto out = run_hops(*p, speech, input, {false, 0.0001f, 1.0f, 1.0f}).output;
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
    }
  }
  // The last row left the smoothing variable set, so it is cleared before the final check.
  SetUp();
  // The detector's threshold is max(threshold maximum, low clip) at level 1.
  ::setenv(EnhancementPipeline::kLowClipEnv, "0.9", 1);
  auto p = support::pipeline_of<processor::EnhancementPipeline>(enhancement(oa_settings())).value();
  ASSERT_TRUE(p->initialize(48000, 0));
  // The low clip of 0.9 exceeds the model's threshold maximum of 0.6 and wins. With the model's
  // own low clip of 0.2 the result would be 0.6, so this shows that the override reaches the
  // detector.
  EXPECT_EQ(p->smooth_mixer()->detector().threshold(), 0.9f);
}

// The spec does carry a record, but the default enhancement kind ignores it, just as it ignores
// the STFT settings.
TEST_F(PipelineInitialisation, SmoothMixerOnlyForModelsWithARecord) {
  PipelineSpec spec = enhancement(oa_settings());
  spec.kind = MetadataKind::DefaultEnhancement;
  auto p = support::pipeline_of<processor::EnhancementPipeline>(spec).value();
  ASSERT_TRUE(p->initialize(48000, 0));
  EXPECT_FALSE(p->has_smooth_mixer());
}

using PipelineHop = PipelineEnv;

// All 20 hops count as model samples even though none is speech. The power sums are compared with
// exactly 0.0, which holds because sums of zero samples have no rounding error.
TEST_F(PipelineHop, SilenceIsNeverSpeech) {
  auto p = support::pipeline_of<processor::EnhancementPipeline>(enhancement()).value();
  ASSERT_TRUE(p->initialize(48000, 0));
  support::PassthroughRunner runner;
  const auto r = run_hops(*p, runner, std::vector<float>(480 * 20, 0.0f), {true, 0.0001f, 1.0f, 1.0f});
  EXPECT_EQ(r.stats.speech_samples, 0u);
  EXPECT_EQ(r.stats.model_samples, 480u * 20);
  EXPECT_EQ(r.stats.signal_power, 0.0);
  EXPECT_EQ(r.stats.noise_power, 0.0);
  EXPECT_FALSE(p->energy_vad_state()->decision.load());
}

TEST_F(PipelineHop, LoudSignalIsSpeechAndCounted) {
  auto p = support::pipeline_of<processor::EnhancementPipeline>(enhancement()).value();
  ASSERT_TRUE(p->initialize(48000, 0));
  support::PassthroughRunner runner;
  std::vector<float> input(480 * 20);
  // An amplitude of 1.5 goes beyond full scale, so clipping is counted on the input and, as the
  // runner passes audio through, on the output too.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = 1.5f * std::sin(0.05f * static_cast<float>(i));
  auto r = run_hops(*p, runner, input, {true, 0.0001f, 1.0f, 1.0f});
  EXPECT_GT(r.stats.speech_samples, 0u);
  EXPECT_TRUE(p->energy_vad_state()->decision.load());
  EXPECT_GT(r.stats.input_clipping_samples, 0u);
  EXPECT_GT(r.stats.output_clipping_samples, 0u);
  EXPECT_GT(r.stats.signal_power, 0.0);
  // A reset request from a context clears the detector at the next hop.
  p->energy_vad_state()->reset_request = true;
  // The request is a one-shot flag: enhance acts on it and clears it, so a single further hop is
  // enough to see it drop.
  std::vector<float> hop(480, 0.0f);
  p->enhance(runner, hop, {true, 0.0001f, 1.0f, 1.0f}, r.stats);
  EXPECT_FALSE(p->energy_vad_state()->reset_request.load());
  // Statistics disabled: no clipping counts, no power sums; samples still counted.
  auto q = support::pipeline_of<processor::EnhancementPipeline>(enhancement()).value();
  ASSERT_TRUE(q->initialize(48000, 0));
  // Uses a new pipeline, so the speech count below cannot come from detector state left by the
  // first run. Speech detection has to work whether or not statistics are enabled.
  r = run_hops(*q, runner, input, {false, 0.0001f, 1.0f, 1.0f});
  EXPECT_EQ(r.stats.input_clipping_samples, 0u);
  EXPECT_EQ(r.stats.output_clipping_samples, 0u);
  EXPECT_EQ(r.stats.signal_power, 0.0);
  EXPECT_EQ(r.stats.model_samples, input.size());
  EXPECT_GT(r.stats.speech_samples, 0u);
}

// Only one of the two pipelines has a mixer, and the runner gives no probability, so the mixer has
// nothing to steer it. The outputs must then be identical sample for sample, with no tolerance.
TEST_F(PipelineHop, SmoothMixerWithoutProbabilityFallsBackToSimpleMix) {
  auto mixed = support::pipeline_of<processor::EnhancementPipeline>(enhancement(oa_settings())).value();
  auto simple = support::pipeline_of<processor::EnhancementPipeline>(enhancement()).value();
  ASSERT_TRUE(mixed->initialize(48000, 0));
  ASSERT_TRUE(simple->initialize(48000, 0));
  support::PassthroughRunner no_probability;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> input(480 * 8);
  for (float& v : input) v = d(rng);
  EXPECT_EQ(run_hops(*mixed, no_probability, input, {false, 0.0001f, 0.7f, 0.7f}).output,
            run_hops(*simple, no_probability, input, {false, 0.0001f, 0.7f, 0.7f}).output);
}

// Compares a pipeline that has run and been reset with one that has never run. Any state that
// survives the reset, in the routing, the mixer or the delay line, would show up as a difference
// in the output.
TEST_F(PipelineHop, ResetDspRestoresTheInitialState) {
  auto used = support::pipeline_of<processor::EnhancementPipeline>(enhancement(oa_settings())).value();
  auto fresh = support::pipeline_of<processor::EnhancementPipeline>(enhancement(oa_settings())).value();
  ASSERT_TRUE(used->initialize(16000, 0));
  ASSERT_TRUE(fresh->initialize(16000, 0));
  support::PassthroughRunner runner(std::make_shared<support::RunnerLog>(), 0.9f);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> input(160 * 30);
  for (float& v : input) v = d(rng);
  run_hops(*used, runner, input, {false, 0.0001f, 1.0f, 1.0f});
  // Confirms that the first run left something to clear; otherwise the check after the reset would
  // prove nothing.
  EXPECT_TRUE(used->routing().speech_seen());
  // The comparison covers the two calls together, reset_dsp first and the refill of the dry delay
  // second.
  used->reset_dsp();
  used->refill_dry_delay();
  EXPECT_FALSE(used->routing().speech_seen());
  EXPECT_EQ(run_hops(*used, runner, input, {false, 0.0001f, 1.0f, 1.0f}).output,
            run_hops(*fresh, runner, input, {false, 0.0001f, 1.0f, 1.0f}).output);
}

}  // namespace

namespace {

// A 512-point FFT gives 257 bins, and a hop of 256 samples at 16 kHz lasts 16 ms. The frame count
// sets how many frames the ring holds.
PipelineSpec analysis(std::size_t frames) {
  PipelineSpec spec;
  spec.kind = MetadataKind::Analysis;
  spec.stft = processor::StftSettings{512, 512, 256, 16000, false};
  spec.frames = frames;
  return spec;
}

// A ring of zero frames is refused for both collecting kinds, and the same spec with four frames
// is accepted, so the frame count alone decides.
TEST(PipelineAnalysis, EmptyRingIsRefused) {
  EXPECT_EQ(refusal(support::pipeline_of<processor::CollectionPipeline>(analysis(0))), kUnsupported);
  EXPECT_TRUE(support::pipeline_of<processor::CollectionPipeline>(analysis(4)).ok());
  PipelineSpec enrollment = analysis(0);
  enrollment.kind = MetadataKind::Enrollment;
  EXPECT_EQ(refusal(support::pipeline_of<processor::CollectionPipeline>(enrollment)), kUnsupported);
  enrollment.frames = 4;
  EXPECT_TRUE(support::pipeline_of<processor::CollectionPipeline>(enrollment).ok());
}

TEST(PipelineAnalysis, NoiseFloorRestartsFromItsSeed) {
  auto created = support::pipeline_of<processor::CollectionPipeline>(analysis(4));
  ASSERT_TRUE(created.ok());
  auto& p = *created;
  // The analysis reader can be taken before initialize, unlike the enrollment reader, whose ring
  // does not exist until then.
  auto reader = p->take_analysis_reader();
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(p->initialize(16000, 0));
  const std::vector<float> silence(256, 0.0f);
  p->hop(silence);
  // A copy, not a reference, because the next hop overwrites the noise buffer.
  const std::vector<float> first = p->noise_floor()->buffer;
  double sum = 0.0;
  // Requires some noise in the first hop, so the equality check after the restart cannot pass by
  // comparing two silent buffers.
  for (float v : first) sum += static_cast<double>(v) * v;
  EXPECT_GT(sum, 0.0);
  // Initialising again, even at the same rate, has to put the generator and its filter back at the
  // start, so the first hop repeats exactly.
  ASSERT_TRUE(p->initialize(16000, 0));
  p->hop(silence);
  EXPECT_EQ(p->noise_floor()->buffer, first);
  // The level is about -65 dBFS once the filter has settled.
  double level = 0.0;
  for (int i = 0; i < 400; ++i) {
    p->hop(silence);
    for (float v : p->noise_floor()->buffer) level += static_cast<double>(v) * v;
  }
  // The squares of 400 hops of 256 samples are averaged before the root, giving an RMS level. The
  // target is 10^(-65 / 20) = 0.00056234, and the tolerance of 0.0001 allows about 1.5 dB either
  // way.
  EXPECT_NEAR(std::sqrt(level / (400.0 * 256)), 0.0005623413, 0.0001);
  // The ring keeps the newest four frames of 257 bins.
  const auto* snapshot = reader->read_latest();
  ASSERT_NE(snapshot, nullptr);
  // More than 400 hops have gone in, so the ring is full and has dropped all but 4 * 257 = 1028
  // values.
  EXPECT_EQ(snapshot->count, 4u * 257);
}

}  // namespace

namespace {

// Enrollment keeps the newest raw samples, untouched by the noise floor, in a ring sized at
// initialisation; a new reader comes with it.
TEST(PipelineEnrollment, KeepsTheNewestRawSamples) {
  PipelineSpec spec;
  spec.kind = MetadataKind::Enrollment;
  spec.stft = processor::StftSettings{512, 512, 256, 16000, false};
  spec.frames = 3;
  auto created = support::pipeline_of<processor::CollectionPipeline>(spec);
  ASSERT_TRUE(created.ok());
  auto& p = *created;
  // An enrollment pipeline has no analysis ring to hand out and no noise floor, which is why its
  // samples can later be compared exactly.
  EXPECT_FALSE(p->take_analysis_reader().has_value());
  EXPECT_EQ(p->noise_floor(), nullptr);
  // The hop shrinks with the rate, 256 * 8000 / 16000 = 128. This call has to come before the
  // enrollment reader is taken, since it creates the ring.
  ASSERT_TRUE(p->initialize(8000, 0));  // hop 128 at 8 kHz
  auto reader = p->take_enrollment_reader();
  ASSERT_TRUE(reader.has_value());
  // The reader is given out once for each ring; a second request gets nothing.
  EXPECT_FALSE(p->take_enrollment_reader().has_value());
  std::vector<float> hop(128);
  for (int k = 0; k < 5; ++k) {
    // Each sample's value is its position in the whole stream, so the contents of the ring show
    // exactly which samples were kept. Five hops write 0 to 639, all of them exact as floats.
    for (std::size_t i = 0; i < hop.size(); ++i) hop[i] = static_cast<float>(k * 128 + static_cast<int>(i));
    p->hop(hop);
  }
  const auto* snapshot = reader->read_latest();
  ASSERT_NE(snapshot, nullptr);
  ASSERT_EQ(snapshot->count, 3u * 128);
  // Three of the five hops fit, so the first two are gone and the snapshot runs from 2 * 128 = 256
  // to 639, oldest first.
  for (std::size_t i = 0; i < snapshot->count; ++i)
    EXPECT_EQ(snapshot->data[i], static_cast<float>(2 * 128 + i));
  // A reset empties the ring.
  p->reset_dsp();
  // The reader taken before the reset stays attached to the ring and is asked again for the latest
  // snapshot, which is now present but empty.
  EXPECT_EQ(reader->read_latest()->count, 0u);
}

}  // namespace
