#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "analyzer_test_runner.h"
#include "fake_runners.h"
#include "processor/admitted.h"
#include "processor/enhancement_pipeline.h"
#include "processor/realtime_processor.h"
#include "support/refusal.h"
#include "telemetry/instruments.h"
#include "telemetry/session.h"

namespace {

using processor::PipelineSpec;
using processor::ProcessorError;
using processor::RealtimeProcessor;
using zelmodel::MetadataKind;

PipelineSpec enhancement_spec(std::uint32_t rate = 48000, std::size_t fft = 960, std::size_t hop = 480,
                              std::size_t lookahead = 0) {
  PipelineSpec spec;
  spec.kind = MetadataKind::Enhancement;
  spec.stft = processor::StftSettings{fft, fft, hop, rate, false};
  spec.lookahead = lookahead;
  return spec;
}

std::unique_ptr<RealtimeProcessor> make(
    const PipelineSpec& spec,
    std::shared_ptr<support::RunnerLog> log = std::make_shared<support::RunnerLog>()) {
  auto p = support::engine_of(spec, support::passthrough_runner(log), std::nullopt);
  EXPECT_TRUE(p.ok());
  return p ? std::move(p).value() : nullptr;
}

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.9f, 0.9f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

// Runs `input` through `p` in blocks of the given sizes; returns the concatenated output.
std::vector<float> run(RealtimeProcessor& p, const std::vector<float>& input,
                       const std::vector<std::size_t>& blocks) {
  std::vector<float> out;
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < input.size(); ++i) {
    const std::size_t n = std::min(blocks[i % blocks.size()], input.size() - pos);
    std::vector<float> block(input.begin() + static_cast<std::ptrdiff_t>(pos),
                             input.begin() + static_cast<std::ptrdiff_t>(pos + n));
    EXPECT_TRUE(p.process(block));
    out.insert(out.end(), block.begin(), block.end());
    pos += n;
  }
  return out;
}

void expect_shifted(const std::vector<float>& in, const std::vector<float>& out, std::size_t delay) {
  ASSERT_EQ(in.size(), out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float expected = i < delay ? 0.0f : in[i - delay];
    if (std::bit_cast<std::uint32_t>(out[i]) != std::bit_cast<std::uint32_t>(expected)) {
      ADD_FAILURE() << "sample " << i << ": " << out[i] << " != " << expected << " (delay " << delay << ")";
      return;
    }
  }
}

// What runs while a processor is bypassed: the model kind, the mixer and whether an energy-VAD
// context keeps the model running.
struct BypassSetup {
  const char* name;
  MetadataKind kind;
  bool smooth_mixer;       // a smooth-mixer record, with a runner that reports speech
  bool energy_vad_active;  // an energy-VAD context is attached: the model runs under bypass
};

constexpr BypassSetup kBypassSetups[] = {
    {"plain", MetadataKind::Enhancement, false, false},
    {"energy_vad", MetadataKind::Enhancement, false, true},
    {"smooth_mixer", MetadataKind::Enhancement, true, false},
    {"smooth_mixer_energy_vad", MetadataKind::Enhancement, true, true},
    {"target_speaker_energy_vad", MetadataKind::TseEnhancement, true, true},
    {"default_enhancement_energy_vad", MetadataKind::DefaultEnhancement, false, true},
};

struct DelayCase {
  std::uint32_t rate;
  std::size_t block;  // 0: random variable blocks
  BypassSetup setup;
};

void PrintTo(const DelayCase& c, std::ostream* os) {
  *os << c.setup.name << " at " << c.rate << " Hz, block "
      << (c.block == 0 ? "variable" : std::to_string(c.block));
}

class ExactDelay : public testing::TestWithParam<DelayCase> {};

// Under bypass the output is the input shifted by the reported delay, bit for bit, whatever
// runs behind it. The delay counts the metadata's lookahead or, when the network holds back
// more hops, the network's (DefaultEnhancement's lookahead is always 0).
TEST_P(ExactDelay, BypassShiftsByReportedDelay) {
  const auto [rate, block, setup] = GetParam();
  struct Hops {
    std::size_t lookahead, held_back, delay;
  };
  const bool fixed = setup.kind == MetadataKind::DefaultEnhancement;
  for (const Hops& hops : {Hops{0, 0, 0}, Hops{2, 0, fixed ? 0u : 2u}, Hops{1, 2, 2}, Hops{0, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << "lookahead " << hops.lookahead << ", held back " << hops.held_back);
    PipelineSpec spec = enhancement_spec(48000, 960, 480, hops.lookahead);
    spec.network_lookahead = hops.held_back;
    spec.kind = setup.kind;
    if (setup.smooth_mixer) {
      spec.dynamic_oa = processor::DynamicOaSettings{
          processor::SmoothMixerConfig{0.01f, 0.0f, 0.05f, 0.2f, 0.5f, 0.8f}, 0.6f, 0.02f};
    }
    const std::optional<float> probability = setup.smooth_mixer ? std::optional<float>(0.9f) : std::nullopt;
    auto created = support::engine_of(
        spec, support::passthrough_runner(std::make_shared<support::RunnerLog>(), probability), std::nullopt);
    ASSERT_TRUE(created.ok());
    auto& p = *created;
    if (setup.energy_vad_active) p->energy_vad_state()->active = true;
    p->context()->enhancement_level = 0.6f;
    p->context()->bypass = true;
    const bool variable = block == 0;
    const std::size_t max_block = variable ? 700 : block;
    ASSERT_TRUE(p->initialize(rate, max_block, variable));
    const std::size_t h = rate * std::size_t{480} / 48000;
    const std::size_t t = rate * std::size_t{960} / 48000;
    const std::size_t latency = variable ? h - 1 : h - std::gcd(max_block, h);
    EXPECT_EQ(p->delay(), latency + t - h + hops.delay * h);
    EXPECT_EQ(p->context()->audio_delay.load(), p->delay());
    std::vector<std::size_t> blocks{max_block};
    if (variable) {
      std::mt19937 rng(rate);
      blocks.clear();
      for (int i = 0; i < 64; ++i) blocks.push_back(std::uniform_int_distribution<std::size_t>(0, 700)(rng));
    }
    const std::size_t length = (p->delay() + 5000) / max_block * max_block + 3 * max_block;
    auto input = noise(length, rate);
    input[length / 2] = -0.0f;  // the sign of a zero survives as well
    expect_shifted(input, run(*p, input, blocks), p->delay());
    if (setup.energy_vad_active) {
      EXPECT_GT(p->model_samples(), 0u) << "the model ran under bypass";
    }
  }
}

std::vector<DelayCase> delay_cases() {
  std::vector<DelayCase> cases;
  for (std::uint32_t rate : {8000u, 11025u, 16000u, 22050u, 44100u, 48000u, 96000u, 192000u}) {
    for (std::size_t block : {std::size_t{1}, std::size_t{160}, std::size_t{256}, std::size_t{441},
                              std::size_t{480}, std::size_t{1024}, std::size_t{0}}) {
      cases.push_back({rate, block, kBypassSetups[0]});
    }
  }
  // Every setup at a few configurations: the model's rate, a foreign rate, variable blocks.
  for (const BypassSetup& setup : kBypassSetups) {
    if (&setup == &kBypassSetups[0]) continue;
    for (const auto& [rate, block] :
         {std::pair{48000u, std::size_t{480}}, std::pair{44100u, std::size_t{256}},
          std::pair{16000u, std::size_t{0}}}) {
      cases.push_back({rate, block, setup});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, ExactDelay, testing::ValuesIn(delay_cases()), [](const auto& param_info) {
  return std::string(param_info.param.setup.name) + "_" + std::to_string(param_info.param.rate) + "_" +
         (param_info.param.block == 0 ? std::string("variable") : std::to_string(param_info.param.block));
});

// A Passthrough model at level 1: an impulse comes back at the reported delay.
TEST(Passthrough, ImpulseAtReportedDelay) {
  for (std::uint32_t rate : {8000u, 16000u, 44100u, 48000u, 96000u}) {
    for (std::size_t block : {std::size_t{256}, std::size_t{480}}) {
      auto p = make(enhancement_spec());
      ASSERT_TRUE(p->initialize(rate, block, false));
      std::vector<float> input((p->delay() + 3000 + 4 * 960 * 4) / block * block + 2 * block, 0.0f);
      const std::size_t at = 3000;
      input[at] = 1.0f;
      const auto out = run(*p, input, {block});
      std::size_t peak = 0;
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (std::fabs(out[i]) > std::fabs(out[peak])) peak = i;
      }
      EXPECT_EQ(peak, at + p->delay()) << rate << "/" << block;
      // Above the model's rate the content above its Nyquist frequency is removed.
      if (rate > 48000) continue;
      EXPECT_NEAR(out[peak], 1.0f, 1e-4f) << rate << "/" << block;
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (i != peak) {
          EXPECT_LT(std::fabs(out[i]), 1e-4f) << i;
        }
      }
    }
  }
}

TEST(Delays, NativeAndConfigured) {
  auto p = make(enhancement_spec());
  EXPECT_EQ(p->delay(), 480u);  // t - h at the native rate
  EXPECT_EQ(p->block_size(), 480u);
  ASSERT_TRUE(p->initialize(48000, 256, false));
  EXPECT_EQ(p->delay(), 928u);
  ASSERT_TRUE(p->initialize(48000, 256, true));
  EXPECT_EQ(p->delay(), 479u + 480u);
  ASSERT_TRUE(p->initialize(16000, 160, false));
  EXPECT_EQ(p->delay(), 160u);
}

// What no processor can drive is refused with ModelTypeUnsupported and the reason: a runner of
// another kind, a missing runner, and a pipeline that cannot be built from the model's settings.
TEST(Status, RefusedCreations) {
  const auto null_runner = [] {
    return model_runner::RuntimeModel(model_runner::Runner(
        std::in_place_type<std::unique_ptr<model_runner::EnhancementModelInterface>>, nullptr));
  };
  PipelineSpec vad = enhancement_spec(16000, 512, 256);
  vad.kind = MetadataKind::Vad;
  struct Case {
    const char* what;
    PipelineSpec spec;
    std::function<model_runner::RuntimeModel()> runtime;
    const char* reason;
  };
  const Case cases[] = {
      {"analysis runner", enhancement_spec(),
       [] {
         return support::scripted_analysis(support::analysis_metadata(48000, 960, 480, 10, 1),
                                           std::make_shared<support::AnalysisLog>());
       },
       "no processor or VAD drives an analysis model"},
      {"null runner", enhancement_spec(), null_runner, "the runtime model holds no runner"},
      {"enhancement runner with a VAD spec", vad, [] { return support::passthrough_runner(); },
       "an enhancement pipeline does not take metadata kind Vad"},
      {"VAD runner with an enhancement spec", enhancement_spec(),
       [] { return support::scripted_vad_runner({0.5f}); },
       "a VAD pipeline does not take metadata kind Enhancement"},
      {"STFT that cannot run", enhancement_spec(48000, 480, 960),
       [] { return support::passthrough_runner(); }, "the hop size is 0 or above the FFT size"},
  };
  for (const Case& c : cases) {
    const auto created = support::engine_of(c.spec, c.runtime(), std::nullopt);
    ASSERT_FALSE(created.ok()) << c.what;
    EXPECT_EQ(created.error(), ProcessorError::ModelTypeUnsupported) << c.what;
    EXPECT_EQ(created.error().reason, c.reason) << c.what;
  }
}

TEST(Status, BeforeInitialisationBufferUntouched) {
  auto p = make(enhancement_spec());
  std::vector<float> block(480, 0.25f);
  EXPECT_EQ(support::refusal(p->process(block)), ProcessorError::NotInitialized);
  for (float v : block) EXPECT_EQ(v, 0.25f);
}

TEST(Status, RefusedConfigurations) {
  auto p = make(enhancement_spec());
  struct Case {
    std::uint32_t rate;
    std::size_t block;
    bool variable;
  };
  for (const Case c :
       {Case{7999, 480, false}, Case{192001, 480, false}, Case{0, 480, false}, Case{48000, 0, false},
        Case{48000, 0, true}, Case{48000, std::numeric_limits<std::size_t>::max(), false},
        Case{48000, std::numeric_limits<std::size_t>::max() - 100, true},
        Case{48000, std::size_t{1} << 60, false}}) {
    ASSERT_TRUE(p->initialize(48000, 480, false));
    EXPECT_EQ(support::refusal(p->initialize(c.rate, c.block, c.variable)),
              ProcessorError::AudioConfigUnsupported)
        << c.rate << " " << c.block;
    EXPECT_FALSE(p->initialized());
    std::vector<float> block(480, 0.5f);
    EXPECT_EQ(support::refusal(p->process(block)), ProcessorError::NotInitialized);
  }
}

// A model STFT that cannot run at the caller's rate is refused, not stopped on.
TEST(Status, TinyModelHopRefusedAtLowRates) {
  auto p = make(enhancement_spec(48000, 8, 4));  // at 8000 Hz: t = 1, h = 0
  EXPECT_EQ(support::refusal(p->initialize(8000, 160, false)), ProcessorError::AudioConfigUnsupported);
  EXPECT_TRUE(p->initialize(48000, 160, false));
}

TEST(Status, MismatchZeroesBlockAndKeepsStream) {
  auto p = make(enhancement_spec());
  p->context()->bypass = true;
  ASSERT_TRUE(p->initialize(48000, 480, false));
  const auto input = noise(480 * 10, 7);
  std::vector<float> out;
  for (std::size_t b = 0; b < 10; ++b) {
    if (b == 4) {
      std::vector<float> short_block(479, 0.3f);
      EXPECT_EQ(support::refusal(p->process(short_block)), ProcessorError::AudioConfigMismatch);
      for (float v : short_block) EXPECT_EQ(v, 0.0f);
      std::vector<float> long_block(481, 0.3f);
      EXPECT_EQ(support::refusal(p->process(long_block)), ProcessorError::AudioConfigMismatch);
    }
    std::vector<float> block(input.begin() + static_cast<std::ptrdiff_t>(b * 480),
                             input.begin() + static_cast<std::ptrdiff_t>((b + 1) * 480));
    ASSERT_TRUE(p->process(block));
    out.insert(out.end(), block.begin(), block.end());
  }
  expect_shifted(input, out, p->delay());
}

TEST(Status, VariableModeAcceptsUpToBlockSize) {
  auto p = make(enhancement_spec());
  ASSERT_TRUE(p->initialize(48000, 512, true));
  std::vector<float> empty;
  EXPECT_TRUE(p->process(empty));
  std::vector<float> too_long(513, 0.1f);
  EXPECT_EQ(support::refusal(p->process(too_long)), ProcessorError::AudioConfigMismatch);
}

TEST(Reset, SameOutputAsFreshProcessor) {
  for (bool bypass : {false, true}) {
    auto used = make(enhancement_spec());
    auto fresh = make(enhancement_spec());
    used->context()->bypass = bypass;
    fresh->context()->bypass = bypass;
    ASSERT_TRUE(used->initialize(44100, 256, false));
    ASSERT_TRUE(fresh->initialize(44100, 256, false));
    run(*used, noise(256 * 13, 3), {256});
    used->context()->reset_request = true;
    const auto input = noise(256 * 40, 4);
    EXPECT_EQ(run(*used, input, {256}), run(*fresh, input, {256}));
    EXPECT_FALSE(used->context()->reset_request.load());
  }
}

TEST(Inference, BypassAndLevelZeroSkipTheModel) {
  auto log = std::make_shared<support::RunnerLog>();
  auto p = make(enhancement_spec(), log);
  ASSERT_TRUE(p->initialize(48000, 480, false));
  const auto input = noise(480 * 4, 1);
  run(*p, input, {480});
  EXPECT_EQ(log->calls, 4u);
  p->context()->enhancement_level = 0.0f;
  run(*p, input, {480});
  EXPECT_EQ(log->calls, 4u);
  const std::size_t resets = log->resets;
  EXPECT_EQ(resets, 2u);  // initialisation, then once when inference stopped
  p->context()->enhancement_level = 1.0f;
  p->context()->bypass = true;
  run(*p, input, {480});
  EXPECT_EQ(log->calls, 4u);
  // An energy-VAD context keeps the model running under bypass.
  p->energy_vad_state()->active = true;
  run(*p, input, {480});
  EXPECT_EQ(log->calls, 8u);
}

TEST(Counters, RescaledOnRateChange) {
  auto p = make(enhancement_spec());
  ASSERT_TRUE(p->initialize(48000, 480, false));
  run(*p, noise(480 * 10, 1), {480});
  EXPECT_EQ(p->model_samples(), 4800u);
  ASSERT_TRUE(p->initialize(16000, 160, false));
  EXPECT_EQ(p->model_samples(), 1600u);
}

TEST(Vad, ScriptedProbabilitiesDriveTheDecision) {
  PipelineSpec spec = enhancement_spec(16000, 512, 256);
  spec.kind = MetadataKind::Vad;
  spec.vad = processor::VadSettings{0.5f, 0.0f, 0.0f};  // no hold, no minimum
  auto log = std::make_shared<support::RunnerLog>();
  auto created = support::engine_of(
      spec, support::scripted_vad_runner(std::vector<float>{0.9f, 0.1f, 0.7f}, log), std::nullopt);
  ASSERT_TRUE(created.ok());
  auto& p = *created;
  ASSERT_TRUE(p->initialize(16000, 256, false));
  const auto& state = p->vad_state();
  ASSERT_NE(state, nullptr);
  const auto input = noise(256, 2);
  const std::vector<bool> expected{true, false, true};
  for (bool e : expected) {
    auto block = input;
    ASSERT_TRUE(p->process(block));
    EXPECT_EQ(block, input);  // a VAD never changes the audio
    EXPECT_EQ(state->decision.load(), e);
  }
  EXPECT_EQ(state->probability.load(), 0.7f);
  EXPECT_EQ(p->speech_samples(), 512u);
  // A raised threshold is picked up at the next call.
  state->sensitivity = 0.95f;
  auto block = input;
  ASSERT_TRUE(p->process(block));
  EXPECT_FALSE(state->decision.load());
}

// detect() is process() without producing audio: the same statuses, decisions, probabilities and
// counts on blocks of every size, too long and too short ones included.
TEST(Vad, DetectMatchesProcess) {
  PipelineSpec spec = enhancement_spec(16000, 512, 256);
  spec.kind = MetadataKind::Vad;
  spec.vad = processor::VadSettings{0.5f, 0.02f, 0.03f};
  const std::vector<float> script{0.9f, 0.1f, 0.7f, 0.3f, 0.95f};
  for (const bool variable : {true, false}) {
    SCOPED_TRACE(variable ? "variable blocks" : "fixed blocks");
    auto process_created = support::engine_of(spec, support::scripted_vad_runner(script), std::nullopt);
    auto detect_created = support::engine_of(spec, support::scripted_vad_runner(script), std::nullopt);
    ASSERT_TRUE(process_created.ok());
    ASSERT_TRUE(detect_created.ok());
    auto& by_process = *process_created;
    auto& by_detect = *detect_created;
    const auto input = noise(301 * 60, 5);
    EXPECT_EQ(support::refusal(by_detect->detect(std::span<const float>(input.data(), 300))),
              processor::ProcessorError::NotInitialized);
    ASSERT_TRUE(by_process->initialize(16000, 300, variable));
    ASSERT_TRUE(by_detect->initialize(16000, 300, variable));
    const auto& a = *by_process->vad_state();
    const auto& b = *by_detect->vad_state();
    std::mt19937 rng(9);
    std::size_t pos = 0;
    for (int i = 0; i < 60; ++i) {
      const std::size_t n = i % 7 == 3    ? 301
                            : i % 11 == 5 ? 299
                                          : std::uniform_int_distribution<std::size_t>(0, 300)(rng);
      const std::size_t size = variable || n >= 299 ? n : 300;
      std::vector<float> block(input.begin() + static_cast<std::ptrdiff_t>(pos),
                               input.begin() + static_cast<std::ptrdiff_t>(pos + size));
      const auto processed = support::refusal(by_process->process(block));
      EXPECT_EQ(support::refusal(by_detect->detect(std::span<const float>(input.data() + pos, size))),
                processed)
          << i;
      EXPECT_EQ(b.decision.load(), a.decision.load()) << i;
      EXPECT_EQ(b.probability.load(), a.probability.load()) << i;
      if (!processed) pos += size;
    }
    EXPECT_EQ(by_detect->model_samples(), by_process->model_samples());
    EXPECT_EQ(by_detect->speech_samples(), by_process->speech_samples());
    EXPECT_GT(by_detect->speech_samples(), 0u);
  }
}

}  // namespace

namespace {

// With metrics enabled every completed call publishes its statistics; a refused block publishes nothing.
TEST(Statistics, PublishedPerCall) {
  telemetry::OpenTelemetryConfig config;
  config.enable = true;
  auto created = telemetry::create_telemetry_session("stats", config);
  ASSERT_TRUE(created.ok());
  auto engine =
      support::engine_of(enhancement_spec(), support::passthrough_runner(), std::move(created).value());
  ASSERT_TRUE(engine.ok());
  auto& p = *engine;
  ASSERT_TRUE(p->initialize(48000, 480, false));
  p->context()->enhancement_level = 0.7f;
  std::vector<float> block(480);
  for (int b = 0; b < 10; ++b) {
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = 1.5f * std::sin(0.05f * static_cast<float>(b * 480 + i));
    ASSERT_TRUE(p->process(block));
  }
  const auto* publisher = p->session()->publisher();
  ASSERT_NE(publisher, nullptr);
  const telemetry::StatisticsSnapshot last = publisher->pending();
  EXPECT_GE(last.process_calls, 1u);
  EXPECT_EQ(last.sample_rate, 48000u);
  EXPECT_EQ(last.frame_size, 480u);
  EXPECT_EQ(last.output_delay, 480u);
  EXPECT_EQ(last.enhancement_level, 0.7f);
  EXPECT_FALSE(last.bypass);
  EXPECT_EQ(last.processed_ms, 100u);  // 4800 samples the model ran on
  EXPECT_GT(last.speech_duration_ms, 0u);
  EXPECT_FALSE(last.vad_created);
  EXPECT_GT(last.input_clipping_samples, 0u);
  std::vector<float> wrong(100);
  EXPECT_EQ(support::refusal(p->process(wrong)), ProcessorError::AudioConfigMismatch);
  EXPECT_EQ(publisher->pending(), last);
}

}  // namespace

namespace {

// The mix and the statistics with a runner whose enhanced hop differs from the dry one: a scaling
// runner gives factor x W, where W is the passthrough's enhanced hop (the same engine at level 1),
// and the dry hop D is the input shifted by the delay. Every expectation is built from W, D and the
// output alone.
struct Streams {
  std::vector<float> input, wet, dry;
};

Streams streams(std::size_t block, std::size_t blocks, float amplitude, unsigned seed) {
  Streams s;
  s.input = noise(block * blocks, seed);
  for (float& v : s.input) v *= amplitude;
  auto passthrough = make(enhancement_spec());
  EXPECT_TRUE(passthrough->initialize(48000, block, false));
  s.wet = run(*passthrough, s.input, {block});
  s.dry.assign(s.input.size(), 0.0f);
  for (std::size_t i = passthrough->delay(); i < s.input.size(); ++i)
    s.dry[i] = s.input[i - passthrough->delay()];
  return s;
}

class ScaledMix : public testing::Test {
 protected:
  void SetUp() override { ::unsetenv(processor::EnhancementPipeline::kDisableRoutingEnv); }
};

// The simple mix: out = e x factor x W + (1 - e) x D with e = gain factor x level. The model runs
// for an effective level above 0 only: a negative gain factor blends (inverted) while an energy
// detector keeps the model running, and leaves the dry hop alone otherwise.
TEST_F(ScaledMix, GainFactorTimesLevelBlendsTheEnhancedHop) {
  const Streams s = streams(480, 12, 1.0f, 21);
  for (const float factor : {0.5f, 0.0f}) {
    for (const float gain : {0.5f, -0.5f, 1.25f, 1.0f}) {
      for (const float level : {1.0f, 0.4f}) {
        SCOPED_TRACE(testing::Message() << "factor " << factor << ", gain " << gain << ", level " << level);
        PipelineSpec spec = enhancement_spec();
        spec.gain_factor = gain;
        auto created = support::engine_of(spec, support::scaling_runner(factor), std::nullopt);
        ASSERT_TRUE(created.ok());
        auto& p = *created;
        ASSERT_TRUE(p->initialize(48000, 480, false));
        p->context()->enhancement_level = level;
        if (gain < 0.0f) {
          EXPECT_EQ(run(*p, s.input, {480}), s.dry) << "the model does not run";
          p->context()->reset_request = true;
          p->energy_vad_state()->active = true;
        }
        const auto out = run(*p, s.input, {480});
        const double e = static_cast<double>(gain) * level;
        for (std::size_t i = 0; i < out.size(); ++i) {
          const double expected = e * factor * s.wet[i] + (1.0 - e) * s.dry[i];
          ASSERT_NEAR(out[i], expected, 1e-6) << "sample " << i;
        }
      }
    }
  }
}

// The smooth mixer: before the routing opens every hop is the half mix, e / 2 with e = gain factor
// x level; once it has opened and the smoothed gain stands at 1, the blend takes the wet amount
// level x maximum dry/wet.
TEST_F(ScaledMix, SmoothMixerHalfMixThenWetAmount) {
  const Streams s = streams(480, 24, 1.0f, 22);
  for (const float gain : {0.5f, 1.25f}) {
    for (const float level : {1.0f, 0.4f}) {
      for (const float probability : {0.3f, 0.9f}) {
        SCOPED_TRACE(testing::Message() << "gain " << gain << ", level " << level << ", p " << probability);
        PipelineSpec spec = enhancement_spec();
        spec.gain_factor = gain;
        // No smoothing, no hold, threshold sqrt(level) x 0.25; the routing opens after one hop above
        // 0.6 and ramps over 30 ms (three hops).
        spec.dynamic_oa = processor::DynamicOaSettings{
            processor::SmoothMixerConfig{0.0f, 0.0f, 0.0f, 0.0f, 0.25f, 0.8f}, 0.6f, 0.0f};
        auto created = support::engine_of(spec, support::scaling_runner(0.5f, probability), std::nullopt);
        ASSERT_TRUE(created.ok());
        auto& p = *created;
        ASSERT_TRUE(p->initialize(48000, 480, false));
        p->context()->enhancement_level = level;
        const auto out = run(*p, s.input, {480});
        const bool opened = probability > 0.6f;
        const double a = opened ? static_cast<double>(level) * 0.8 : static_cast<double>(gain) * level / 2.0;
        for (std::size_t i = opened ? 480 * 6 : 0; i < out.size(); ++i) {
          const double expected = a * 0.5 * s.wet[i] + (1.0 - a) * s.dry[i];
          ASSERT_NEAR(out[i], expected, 1e-6) << "sample " << i;
        }
      }
    }
  }
}

// Everything one call publishes, from one call of 20 hops (a snapshot holds every hop of its call).
struct StatisticsCase {
  const char* name;
  float factor;  // of the scaling runner
  float level;
  float gain;       // the model's gain factor
  float amplitude;  // of the input noise
};

void PrintTo(const StatisticsCase& c, std::ostream* os) { *os << c.name; }

class PublishedStatistics : public testing::TestWithParam<StatisticsCase> {};

TEST_P(PublishedStatistics, MatchTheSignals) {
  const StatisticsCase c = GetParam();
  constexpr std::size_t kHop = 480;
  constexpr std::size_t kBlock = 20 * kHop;  // one call, no adapter latency
  const Streams s = streams(kBlock, 1, c.amplitude, 23);
  telemetry::OpenTelemetryConfig config;
  config.enable = true;
  auto session = telemetry::create_telemetry_session("stats", config);
  ASSERT_TRUE(session.ok());
  PipelineSpec spec = enhancement_spec();
  spec.gain_factor = c.gain;
  auto engine = support::engine_of(spec, support::scaling_runner(c.factor), std::move(session).value());
  ASSERT_TRUE(engine.ok());
  auto& p = *engine;
  ASSERT_TRUE(p->initialize(48000, kBlock, false));
  p->context()->enhancement_level = c.level;
  const auto out = run(*p, s.input, {kBlock});
  const telemetry::StatisticsSnapshot got = p->session()->publisher()->pending();

  const auto clipped = [](const std::vector<float>& x) {
    return static_cast<std::uint64_t>(
        std::count_if(x.begin(), x.end(), [](float v) { return std::fabs(v) >= 1.0f; }));
  };
  // Per hop: the enhanced power counts where its mean reaches the threshold, with the power the
  // model removed from the dry hop as noise.
  const double threshold = telemetry::OpenTelemetryConfig{}.snr_speech_threshold;
  double signal = 0.0, noise_power = 0.0;
  for (std::size_t k = 0; k < kBlock / kHop; ++k) {
    double w = 0.0, d = 0.0;
    for (std::size_t i = k * kHop; i < (k + 1) * kHop; ++i) {
      const double wet = static_cast<double>(c.factor) * s.wet[i];
      w += wet * wet;
      d += static_cast<double>(s.dry[i]) * s.dry[i];
    }
    if (w / kHop < threshold) continue;
    signal += w;
    noise_power += std::max(d - w, 0.0);
  }
  EXPECT_EQ(got.process_calls, 1u);
  EXPECT_EQ(got.input_clipping_samples, clipped(s.input));
  EXPECT_EQ(got.output_clipping_samples, clipped(out));
  EXPECT_NEAR(got.signal_power, signal, 1e-4 * signal);
  EXPECT_NEAR(got.noise_power, noise_power, 1e-4 * noise_power);
  EXPECT_EQ(got.enhancement_level, c.level);  // the context's level, without the gain factor
  EXPECT_EQ(got.processed_ms, 200u);
  EXPECT_EQ(got.output_delay, p->delay());

  telemetry::MetricsState exported;
  telemetry::record_snapshot(got, exported);
  const auto& snr = exported.point(telemetry::InstrumentId::Snr);
  if (c.factor == 0.0f) {
    // Nothing enhanced reaches the threshold: no power, no SNR, and the energy detector hears nothing.
    EXPECT_EQ(got.signal_power, 0.0);
    EXPECT_EQ(got.noise_power, 0.0);
    EXPECT_FALSE(snr.recorded);
    EXPECT_EQ(got.speech_duration_ms, 0u);
  } else {
    // A model that halves the spectrum keeps a quarter of the power: noise / signal is about 3.
    EXPECT_NEAR(got.noise_power / got.signal_power, 3.0, 0.1);
    ASSERT_TRUE(snr.recorded);
    EXPECT_NEAR(snr.as_double, 10.0 * std::log10(signal / noise_power), 1e-3);
    // Every hop is loud; the detector's first hop only starts its window: 19 of 20 hops count.
    EXPECT_EQ(got.speech_duration_ms, 190u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PublishedStatistics,
    testing::Values(StatisticsCase{"halving_level_1_loud", 0.5f, 1.0f, 1.0f, 1.6f},
                    StatisticsCase{"halving_level_0_4_gain_1_25_loud", 0.5f, 0.4f, 1.25f, 1.6f},
                    StatisticsCase{"halving_level_0_4_gain_0_5_quiet", 0.5f, 0.4f, 0.5f, 0.5f},
                    StatisticsCase{"zeroing_level_0_4_loud", 0.0f, 0.4f, 1.0f, 1.6f}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Silence: the model runs on every hop, and no hop is speech.
TEST(PublishedStatistics, SilenceIsProcessedButNotSpeech) {
  telemetry::OpenTelemetryConfig config;
  config.enable = true;
  auto session = telemetry::create_telemetry_session("silence", config);
  ASSERT_TRUE(session.ok());
  auto engine =
      support::engine_of(enhancement_spec(), support::passthrough_runner(), std::move(session).value());
  ASSERT_TRUE(engine.ok());
  auto& p = *engine;
  ASSERT_TRUE(p->initialize(48000, 480, false));
  std::vector<float> block(480, 0.0f);
  for (int b = 0; b < 10; ++b) ASSERT_TRUE(p->process(block));
  const telemetry::StatisticsSnapshot last = p->session()->publisher()->pending();
  EXPECT_EQ(last.processed_ms, 100u);
  EXPECT_EQ(last.speech_duration_ms, 0u);
  EXPECT_EQ(last.signal_power, 0.0);
  EXPECT_EQ(last.noise_power, 0.0);
  EXPECT_EQ(last.input_clipping_samples, 0u);
  EXPECT_EQ(last.output_clipping_samples, 0u);
}

}  // namespace
