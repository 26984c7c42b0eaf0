// After a reset or a parameter change, an engine's next blocks are those of a fresh engine that got
// the same change and is fed the same input from there on: the audio, the detector's decision and
// probability after every block, and the counts, in blocks that are not a multiple of the hop.
//
// A change that clears the whole signal state (a reset request, a new initialisation) follows loud
// audio that leaves part of a hop in the block adapter. A change that clears only the detector
// follows loud audio and then a silence long enough for the delay lines, the STFT and the noise
// gate to come to rest, ending on a hop boundary, while the detector's long hold still says speech:
// only what the change itself must clear can then tell the two engines apart. A change that clears
// nothing comes after a whole detector window of silence as well.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fake_runners.h"
#include "processor/admitted.h"
#include "processor/contexts.h"
#include "processor/realtime_processor.h"

namespace {

using processor::PipelineSpec;
using processor::RealtimeProcessor;
using zelmodel::MetadataKind;

enum class Engine { Enhancement, SmoothMixer, Vad };

// An engine's model and the caller's configuration: the block is never a multiple of the hop.
struct Configuration {
  PipelineSpec spec;
  std::uint32_t rate;
  std::size_t hop;  // at the caller's rate
  std::size_t block;
  float settle_seconds;  // silence after which nothing but the detectors remembers the audio
};

Configuration configuration_of(Engine engine) {
  PipelineSpec spec;
  if (engine == Engine::Vad) {
    spec.kind = MetadataKind::Vad;
    spec.stft = processor::StftSettings{512, 512, 256, 16000, false};
    spec.vad = processor::VadSettings{0.5f, 0.0f, 2.0f};  // sensitivity, minimum speech, hold
    // The VAD keeps only the STFT's history.
    return Configuration{spec, 16000, 256, 320, 0.1f};
  }
  spec.kind = MetadataKind::Enhancement;
  spec.stft = processor::StftSettings{960, 960, 480, 48000, false};
  spec.vad = processor::VadSettings{6.0f, 0.0f, 2.5f};
  if (engine == Engine::SmoothMixer) {
    spec.dynamic_oa = processor::DynamicOaSettings{
        processor::SmoothMixerConfig{0.02f, 0.0f, 0.1f, 0.2f, 0.5f, 0.8f}, 0.6f, 0.05f};
  }
  // The gate's envelope falls from the loud level, holds 100 ms and releases over 400 ms.
  return Configuration{spec, 48000, 480, 700, 1.5f};
}

std::unique_ptr<RealtimeProcessor> create(Engine engine, const Configuration& s) {
  auto runner = engine == Engine::Vad ? support::energy_vad_runner()
                                      : support::echo_runner(s.spec.stft.fft_size / 2 + 1, 0.5f);
  auto created = support::engine_of(s.spec, std::move(runner), std::nullopt);
  EXPECT_TRUE(created.ok());
  return created ? std::move(created).value() : nullptr;
}

// Uniform noise of the given RMS level in dBFS; below -200 dBFS, digital silence (+0.0).
void append_noise(std::vector<float>& x, std::size_t n, float dbfs, std::mt19937& rng) {
  if (dbfs < -200.0f) {
    x.insert(x.end(), n, 0.0f);
    return;
  }
  const float peak = std::pow(10.0f, dbfs / 20.0f) * std::sqrt(3.0f);
  std::uniform_real_distribution<float> dist(-peak, peak);
  for (std::size_t i = 0; i < n; ++i) x.push_back(dist(rng));
}

constexpr float kSilence = -300.0f;
constexpr float kLoud = -15.0f;

// Block sizes that add up to `total`: all `block` in fixed mode (total must be a multiple), random
// sizes up to `block`, zero included, in variable mode.
std::vector<std::size_t> blocks_for(std::size_t total, std::size_t block, bool variable, unsigned seed) {
  std::vector<std::size_t> sizes;
  if (!variable) {
    EXPECT_EQ(total % block, 0u);
    sizes.assign(total / block, block);
    return sizes;
  }
  std::mt19937 rng(seed);
  std::size_t sum = 0;
  while (sum < total) {
    const std::size_t n = std::min(std::uniform_int_distribution<std::size_t>(0, block)(rng), total - sum);
    sizes.push_back(n);
    sum += n;
  }
  return sizes;
}

// What a block leaves behind.
struct Observed {
  std::vector<float> audio;
  bool decision = false;
  float probability = 0.0f;
};

Observed step(RealtimeProcessor& p, std::span<const float> input) {
  Observed o;
  o.audio.assign(input.begin(), input.end());
  EXPECT_TRUE(p.process(o.audio));
  if (p.vad_state()) {
    o.decision = p.vad_state()->decision.load();
    o.probability = p.vad_state()->probability.load();
  } else {
    o.decision = p.energy_vad_state()->decision.load();
  }
  return o;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](float x, float y) {
           return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
         });
}

// What a change must clear at once; the rest is brought to rest by the audio before it.
enum class Clears {
  Everything,  // a reset or an initialisation
  Detector,    // the detector's window, run and decision; the detector still holds speech
  Nothing,     // the detector has heard only silence for a whole window
};

struct Change {
  const char* name;
  Engine engine;
  bool energy_vad_attached;  // an energy-VAD context keeps the model running
  Clears clears;
  std::function<void(RealtimeProcessor&, const Configuration&, bool variable)> apply;
  std::uint32_t rate_before = 0;  // the used engine's rate before the change; 0: the same
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

void request_reset(RealtimeProcessor& p, const Configuration&, bool) { p.context()->reset_request = true; }

void reinitialize(RealtimeProcessor& p, const Configuration& s, bool variable) {
  EXPECT_TRUE(p.initialize(s.rate, s.block, variable));
}

// zel_vad_context_reset: the engine resets at its next call; the record reads clear at once.
void reset_vad_context(RealtimeProcessor& p, const Configuration&, bool) {
  p.context()->reset_request = true;
  p.vad_state()->decision = false;
  p.vad_state()->probability = 0.0f;
}

// zel_energy_vad_context_reset: only the detector and its gate are cleared, at the next hop.
void reset_energy_vad_context(RealtimeProcessor& p, const Configuration&, bool) {
  p.energy_vad_state()->reset_request = true;
  p.energy_vad_state()->decision = false;
}

std::function<void(RealtimeProcessor&, const Configuration&, bool)> set_energy_vad(std::uint32_t id,
                                                                                   float value) {
  return [id, value](RealtimeProcessor& p, const Configuration&, bool) {
    EXPECT_TRUE(processor::set_energy_vad_parameter(*p.energy_vad_state(), id, value));
  };
}

std::function<void(RealtimeProcessor&, const Configuration&, bool)> set_vad(std::uint32_t id, float value) {
  return [id, value](RealtimeProcessor& p, const Configuration&, bool) {
    EXPECT_TRUE(processor::set_vad_parameter(*p.vad_state(), id, value));
  };
}

std::function<void(RealtimeProcessor&, const Configuration&, bool)> set_processor(std::uint32_t id,
                                                                                  float value) {
  return [id, value](RealtimeProcessor& p, const Configuration&, bool) {
    EXPECT_TRUE(processor::set_processor_parameter(*p.context(), id, value));
  };
}

const Change kChanges[] = {
    {"processor_reset", Engine::Enhancement, true, Clears::Everything, request_reset},
    {"processor_reinitialized", Engine::Enhancement, true, Clears::Everything, reinitialize},
    {"energy_vad_reset", Engine::Enhancement, true, Clears::Detector, reset_energy_vad_context},
    {"energy_vad_sensitivity", Engine::Enhancement, true, Clears::Detector,
     set_energy_vad(processor::kVadSensitivity, 3.0f)},
    {"energy_vad_hold", Engine::Enhancement, true, Clears::Detector,
     set_energy_vad(processor::kVadSpeechHold, 0.5f)},
    {"energy_vad_minimum_speech", Engine::Enhancement, true, Clears::Nothing,
     set_energy_vad(processor::kVadMinimumSpeech, 0.1f)},
    {"enhancement_level", Engine::Enhancement, true, Clears::Nothing,
     set_processor(processor::kProcessorEnhancementLevel, 0.4f)},
    // Without an energy-VAD context the model stops at level 0 and resets once.
    {"enhancement_level_zero", Engine::Enhancement, false, Clears::Nothing,
     set_processor(processor::kProcessorEnhancementLevel, 0.0f)},
    {"bypass", Engine::Enhancement, true, Clears::Nothing, set_processor(0, 1.0f)},
    {"smooth_mixer_processor_reset", Engine::SmoothMixer, true, Clears::Everything, request_reset},
    {"smooth_mixer_reinitialized", Engine::SmoothMixer, true, Clears::Everything, reinitialize},
    // The detector's durations are kept in seconds across the rates.
    {"processor_reinitialized_from_another_rate", Engine::Enhancement, true, Clears::Everything, reinitialize,
     44100},
    {"vad_reset", Engine::Vad, false, Clears::Everything, reset_vad_context},
    {"vad_reinitialized", Engine::Vad, false, Clears::Everything, reinitialize},
    {"vad_reinitialized_from_another_rate", Engine::Vad, false, Clears::Everything, reinitialize, 22050},
    {"vad_sensitivity", Engine::Vad, false, Clears::Detector, set_vad(processor::kVadSensitivity, 0.3f)},
    {"vad_hold", Engine::Vad, false, Clears::Detector, set_vad(processor::kVadSpeechHold, 0.5f)},
    {"vad_minimum_speech", Engine::Vad, false, Clears::Nothing, set_vad(processor::kVadMinimumSpeech, 0.1f)},
};

class AfterChange : public testing::TestWithParam<std::tuple<Change, bool>> {};

TEST_P(AfterChange, NextBlocksMatchAFreshEngine) {
  const auto& [change, variable] = GetParam();
  const Configuration s = configuration_of(change.engine);
  auto used = create(change.engine, s);
  auto fresh = create(change.engine, s);
  ASSERT_TRUE(used && fresh);
  const std::uint32_t rate_before = change.rate_before == 0 ? s.rate : change.rate_before;
  const std::size_t hop_before = rate_before * s.spec.stft.hop_size / s.spec.stft.sample_rate;
  for (auto* p : {used.get(), fresh.get()}) {
    if (change.energy_vad_attached) p->energy_vad_state()->active = true;
  }
  ASSERT_TRUE(used->initialize(rate_before, s.block, variable));
  ASSERT_TRUE(fresh->initialize(s.rate, s.block, variable));

  // The used engine's audio before the change.
  std::mt19937 rng(7);
  std::vector<float> before;
  append_noise(before, 3 * rate_before, kLoud, rng);
  if (change.clears == Clears::Everything) {
    // Part of a hop stays in the block adapter.
    if (!variable) before.resize(before.size() / s.block * s.block);
    if (before.size() % hop_before == 0) before.resize(before.size() - (variable ? 1 : s.block));
    ASSERT_NE(before.size() % hop_before, 0u);
  } else {
    const std::size_t unit = variable ? s.hop : std::lcm(s.hop, s.block);
    // A change that clears nothing comes after a whole detector window of silence as well.
    const float hold = s.spec.vad->hold;
    const float seconds = s.settle_seconds + (change.clears == Clears::Nothing ? 2.0f * hold + 0.1f : 0.0f);
    const std::size_t settled =
        before.size() + static_cast<std::size_t>(seconds * static_cast<float>(s.rate));
    append_noise(before, (settled + unit - 1) / unit * unit - before.size(), kSilence, rng);
  }
  std::size_t at = 0;
  for (const std::size_t n : blocks_for(before.size(), s.block, variable, 11)) {
    step(*used, std::span<const float>(before.data() + at, n));
    at += n;
  }
  // A change that must clear the detector is only tested if the detector still holds speech.
  const bool holding =
      used->vad_state() ? used->vad_state()->decision.load() : used->energy_vad_state()->decision.load();
  ASSERT_EQ(holding, change.clears != Clears::Nothing) << "the detector's state at the change";

  change.apply(*used, s, variable);
  change.apply(*fresh, s, variable);
  const std::uint64_t model_before = used->model_samples();
  const std::uint64_t speech_before = used->speech_samples();

  // The same audio for both from here: silence, speech, silence, quiet noise.
  std::vector<float> after;
  for (const auto& [seconds, dbfs] : {std::pair{0.4f, kSilence}, std::pair{1.5f, kLoud},
                                      std::pair{1.0f, kSilence}, std::pair{0.6f, -45.0f}}) {
    append_noise(after, static_cast<std::size_t>(seconds * static_cast<float>(s.rate)), dbfs, rng);
  }
  if (!variable) after.resize(after.size() / s.block * s.block);
  at = 0;
  std::size_t index = 0;
  bool decided = false;
  for (const std::size_t n : blocks_for(after.size(), s.block, variable, 13)) {
    const std::span<const float> block(after.data() + at, n);
    const Observed a = step(*used, block);
    const Observed b = step(*fresh, block);
    decided = decided || b.decision;
    ASSERT_TRUE(same_bits(a.audio, b.audio)) << "audio of block " << index << " (from sample " << at << ")";
    // The records are written once per hop: a block that completes none leaves them as they were.
    if ((at + n) / s.hop > at / s.hop) {
      ASSERT_EQ(a.decision, b.decision) << "decision after block " << index << " (from sample " << at << ")";
      ASSERT_EQ(std::bit_cast<std::uint32_t>(a.probability), std::bit_cast<std::uint32_t>(b.probability))
          << "probability after block " << index;
    }
    at += n;
    ++index;
  }
  // Where the model runs, the detector has heard the speech (the comparison above is not idle).
  if (fresh->model_samples() > 0) {
    EXPECT_TRUE(decided) << "the detector never heard the speech";
  }
  EXPECT_EQ(used->model_samples() - model_before, fresh->model_samples());
  EXPECT_EQ(used->speech_samples() - speech_before, fresh->speech_samples());
}

INSTANTIATE_TEST_SUITE_P(Table, AfterChange, testing::Combine(testing::ValuesIn(kChanges), testing::Bool()),
                         [](const auto& param_info) {
                           return std::string(std::get<0>(param_info.param).name) +
                                  (std::get<1>(param_info.param) ? "_variable" : "_fixed");
                         });

}  // namespace
