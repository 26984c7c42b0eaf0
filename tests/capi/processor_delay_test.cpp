// The reported delay is the lag of the output, measured with an impulse through zel.h, for models
// whose network holds back as many hops as the metadata's lookahead, fewer, or more: the dry path
// then waits for the network, and the delay counts max(lookahead, held-back hops) hops beyond
// t - h. The models (tests/processor/delay_models.py) return exactly the frame their network holds
// back, so the enhanced path alone, at level 1, carries the impulse to its own lag; at level 0.5 a
// wet path out of step with the dry one would split it into two.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "support/npy.h"
#include "zel.h"

namespace {

struct DelayModel {
  const char* name;
  std::size_t hops;    // the delay's hops beyond t - h: the larger of the lookahead and the held-back hops
  std::uint32_t rate;  // the model's own: its FFT and hop are counted at it
  std::size_t fft, hop;
};

constexpr std::uint32_t k16 = 16000;  // the Enhancement models: FFT 64, hop 32 at 16 kHz
constexpr std::uint32_t k48 = 48000;  // DefaultEnhancement: FFT 960, hop 480 at 48 kHz

constexpr DelayModel kModels[] = {
    {"passthrough_la0", 0, k16, 64, 32},
    {"passthrough_la1", 1, k16, 64, 32},
    {"passthrough_la2", 2, k16, 64, 32},
    {"fe_own0_la0", 0, k16, 64, 32},
    {"fe_own1_la1", 1, k16, 64, 32},
    {"fe_own2_la2", 2, k16, 64, 32},
    {"fe_own0_la1", 1, k16, 64, 32},
    {"fe_own0_la2", 2, k16, 64, 32},
    {"fe_own1_la2", 2, k16, 64, 32},
    // The network holds back more than the lookahead: the dry path waits for it.
    {"fe_own1_la0", 1, k16, 64, 32},
    {"fe_own2_la1", 2, k16, 64, 32},
    {"fe_own2_la0", 2, k16, 64, 32},
    {"dfn_own0_la0", 0, k16, 64, 32},
    {"dfn_own1_la1", 1, k16, 64, 32},
    {"dfn_own2_la2", 2, k16, 64, 32},
    {"dfn_own0_la1", 1, k16, 64, 32},
    {"dfn_own0_la2", 2, k16, 64, 32},
    {"dfn_own1_la2", 2, k16, 64, 32},
    {"dfn_own1_la0", 1, k16, 64, 32},
    {"dfn_own2_la1", 2, k16, 64, 32},
    {"dfn_own2_la0", 2, k16, 64, 32},
    // DefaultEnhancement, whose lookahead is 0, over networks that hold back 0 to 2 hops.
    {"default_dfn_own0", 0, k48, 960, 480},
    {"default_dfn_own1", 1, k48, 960, 480},
    {"default_dfn_own2", 2, k48, 960, 480},
    {"default_fe_own2", 2, k48, 960, 480},
};

// The caller's rates: every model runs at 48 kHz and at 16 kHz, one of them its own.
constexpr std::uint32_t kRates[] = {16000, 48000};

// How the processor runs: the context's level and bypass, and the caller's blocks.
struct Setting {
  const char* name;
  float level;
  bool bypass;
  std::size_t block;
  bool variable;
};

constexpr Setting kSettings[] = {
    {"level 1, block 32", 1.0f, false, 32, false},
    {"level 0.5, block 32", 0.5f, false, 32, false},
    {"level 1, block 20", 1.0f, false, 20, false},
    {"level 0.5, block 20", 0.5f, false, 20, false},
    {"level 1, variable", 1.0f, false, 50, true},
    {"level 0.5, variable", 0.5f, false, 50, true},
    {"level 0", 0.0f, false, 32, false},
    {"bypass, block 20", 1.0f, true, 20, false},
    {"bypass at 0.5, block 32", 0.5f, true, 32, false},
    {"bypass, variable", 1.0f, true, 50, true},
};

constexpr std::size_t kHop = 32;   // the Enhancement models' FFT 64 and hop 32 at 16 kHz
constexpr std::size_t kAt = 1001;  // where the impulse enters

struct Handles {
  ZelModelHandle* model = nullptr;
  ZelProcessorHandle* processor = nullptr;
  ZelProcessorContextHandle* context = nullptr;
  ZelEnergyVadContextHandle* energy_vad = nullptr;
  ~Handles() {
    zel_energy_vad_context_destroy(energy_vad);
    zel_processor_context_destroy(context);
    zel_processor_destroy(processor);
    zel_model_destroy(model);
  }
};

std::string model_path(const DelayModel& m) {
  return support::fixture_path(std::string("processor_models/delay_") + m.name + ".zelmodel");
}

struct Impulse {
  std::size_t delay = 0;         // the getter's, after initialisation
  std::size_t native_delay = 0;  // the getter's, before it
  std::size_t energy_vad_delay = 0;
  std::vector<float> out;
};

// The impulse through a fresh processor of `m`, in blocks of `block` samples (variable: 1 to 50 in
// a fixed pattern), `tail` samples past the reported delay. With `energy_vad`, an energy-VAD
// context reports its prediction delay (and keeps the model running).
Impulse impulse(const DelayModel& m, std::uint32_t rate, float level, bool bypass, std::size_t block,
                bool variable, std::size_t tail, bool energy_vad = false) {
  Impulse run;
  Handles h;
  EXPECT_EQ(zel_model_create_from_file(&h.model, model_path(m).c_str()), ZelErrorCode_Success);
  EXPECT_EQ(zel_processor_create(&h.processor, h.model, nullptr), ZelErrorCode_Success);
  if (h.processor == nullptr) return run;
  EXPECT_EQ(zel_processor_context_create(&h.context, h.processor), ZelErrorCode_Success);
  EXPECT_EQ(zel_processor_context_get_audio_delay(h.context, &run.native_delay), ZelErrorCode_Success);
  EXPECT_EQ(zel_processor_initialize(h.processor, rate, block, variable), ZelErrorCode_Success);
  if (energy_vad) {
    EXPECT_EQ(zel_energy_vad_context_create(&h.energy_vad, h.processor), ZelErrorCode_Success);
    EXPECT_EQ(zel_energy_vad_context_get_prediction_delay(h.energy_vad, &run.energy_vad_delay),
              ZelErrorCode_Success);
  }
  EXPECT_EQ(zel_processor_context_set_parameter(h.context, ZelProcessorParameter_EnhancementLevel, level),
            ZelErrorCode_Success);
  EXPECT_EQ(
      zel_processor_context_set_parameter(h.context, ZelProcessorParameter_Bypass, bypass ? 1.0f : 0.0f),
      ZelErrorCode_Success);
  EXPECT_EQ(zel_processor_context_get_audio_delay(h.context, &run.delay), ZelErrorCode_Success);

  std::vector<float> signal(kAt + run.delay + tail, 0.0f);
  signal[kAt] = 1.0f;
  const std::size_t pattern[] = {50, 17, 2, 33, 1, 49, 32};
  for (std::size_t pos = 0, i = 0; pos < signal.size(); ++i) {
    const std::size_t n = std::min(variable ? pattern[i % 7] : block, signal.size() - pos);
    if (!variable && n < block) break;
    std::vector<float> x(signal.begin() + static_cast<std::ptrdiff_t>(pos),
                         signal.begin() + static_cast<std::ptrdiff_t>(pos + n));
    EXPECT_EQ(zel_processor_process(h.processor, x.data(), x.size()), ZelErrorCode_Success);
    run.out.insert(run.out.end(), x.begin(), x.end());
    pos += n;
  }
  return run;
}

std::size_t peak_of(const std::vector<float>& x) {
  std::size_t peak = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) > std::fabs(x[peak])) peak = i;
  }
  return peak;
}

// The impulse leaves once, at the reported delay, at every level and under bypass, whatever the
// caller's rate and blocks. The enhanced path's response W is taken at level 1 with blocks of one
// hop (no adapter latency); every other run must give e x W + (1 - e) x the delayed impulse, e the
// level (0 under bypass), W moved by the run's adapter latency. At the model's own rate and below,
// W is the impulse itself (a FastEnhancer drops the highest bin: 1/64 of it); above it, the caller's
// bins the model cannot carry are 0 and W is the impulse low-passed around the same sample.
TEST(CapiDelay, ImpulseLagIsTheReportedDelay) {
  for (const DelayModel& m : kModels) {
    for (const std::uint32_t rate : kRates) {
      SCOPED_TRACE(testing::Message() << m.name << " at " << rate << " Hz");
      const std::size_t t = m.fft * rate / m.rate;
      const std::size_t h = m.hop * rate / m.rate;
      const std::size_t tail = 20 * h;
      const Impulse wet = impulse(m, rate, 1.0f, false, h, false, tail, true);
      ASSERT_FALSE(wet.out.empty());
      // No adapter latency, then t - h and the delay's hops; before the first initialise, the same
      // at the model's rate; the energy VAD's decisions lag like the audio.
      EXPECT_EQ(wet.delay, t - h + m.hops * h);
      EXPECT_EQ(wet.native_delay, m.fft - m.hop + m.hops * m.hop);
      EXPECT_EQ(wet.energy_vad_delay, wet.delay);
      EXPECT_EQ(peak_of(wet.out), kAt + wet.delay);
      if (rate <= m.rate) {
        EXPECT_NEAR(wet.out[kAt + wet.delay], 1.0f, 0.02f);
        for (std::size_t i = 0; i < wet.out.size(); ++i) {
          if (i != kAt + wet.delay && std::fabs(wet.out[i]) >= 0.02f) {
            ADD_FAILURE() << "sample " << i << " = " << wet.out[i] << " besides the impulse";
            break;
          }
        }
      } else {
        EXPECT_GT(std::fabs(wet.out[kAt + wet.delay]), 0.2f);
      }

      for (const Setting& s : kSettings) {
        SCOPED_TRACE(s.name);
        const Impulse run = impulse(m, rate, s.level, s.bypass, s.block, s.variable, tail);
        const std::size_t latency = s.variable ? h - 1 : h - std::gcd(s.block, h);
        EXPECT_EQ(run.delay, wet.delay + latency);
        ASSERT_GT(run.out.size(), kAt + run.delay);
        EXPECT_EQ(peak_of(run.out), kAt + run.delay);
        const double e = s.bypass ? 0.0 : s.level;
        for (std::size_t i = 0; i < run.out.size(); ++i) {
          const double w = i >= latency && i - latency < wet.out.size() ? wet.out[i - latency] : 0.0;
          const double expected = e * w + (i == kAt + run.delay ? 1.0 - e : 0.0);
          if (std::fabs(run.out[i] - expected) > 1e-6) {
            ADD_FAILURE() << "sample " << i << " = " << run.out[i] << ", not " << expected;
            break;
          }
        }
      }
    }
  }
}

// The mix through zel.h: models whose enhanced hop is scale x W, W that of delay_fe_own0_la0 (at
// level 1 its output is W), D the dry hop (under bypass the output is D). At a level l with the
// model's gain factor g the output is g l x scale x W + (1 - g l) x D.
struct MixModel {
  const char* name;
  float scale, gain;
};

constexpr MixModel kMixModels[] = {{"mix_scale0_5_gain0_5", 0.5f, 0.5f},
                                   {"mix_scale0_5_gain1_25", 0.5f, 1.25f},
                                   {"mix_scale0_0_gain0_5", 0.0f, 0.5f},
                                   {"mix_scale0_0_gain1_25", 0.0f, 1.25f}};

std::vector<float> run_file(const std::string& file, float level, bool bypass,
                            const std::vector<float>& input) {
  Handles h;
  EXPECT_EQ(zel_model_create_from_file(&h.model, support::fixture_path("processor_models/" + file).c_str()),
            ZelErrorCode_Success);
  EXPECT_EQ(zel_processor_create(&h.processor, h.model, nullptr), ZelErrorCode_Success);
  EXPECT_EQ(zel_processor_context_create(&h.context, h.processor), ZelErrorCode_Success);
  EXPECT_EQ(zel_processor_initialize(h.processor, 16000, kHop, false), ZelErrorCode_Success);
  EXPECT_EQ(zel_processor_context_set_parameter(h.context, ZelProcessorParameter_EnhancementLevel, level),
            ZelErrorCode_Success);
  EXPECT_EQ(
      zel_processor_context_set_parameter(h.context, ZelProcessorParameter_Bypass, bypass ? 1.0f : 0.0f),
      ZelErrorCode_Success);
  std::vector<float> out = input;
  for (std::size_t pos = 0; pos + kHop <= out.size(); pos += kHop) {
    EXPECT_EQ(zel_processor_process(h.processor, out.data() + pos, kHop), ZelErrorCode_Success);
  }
  return out;
}

TEST(CapiMix, GainFactorTimesLevelBlendsTheEnhancedHop) {
  std::vector<float> input(kHop * 40);
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = 0.8f * std::sin(0.37f * static_cast<float>(i)) * std::cos(0.011f * static_cast<float>(i));
  }
  const auto wet = run_file("delay_fe_own0_la0.zelmodel", 1.0f, false, input);
  const auto dry = run_file("delay_fe_own0_la0.zelmodel", 1.0f, true, input);
  for (const MixModel& m : kMixModels) {
    for (const float level : {1.0f, 0.4f}) {
      SCOPED_TRACE(testing::Message() << m.name << ", level " << level);
      const auto out = run_file(std::string(m.name) + ".zelmodel", level, false, input);
      const double e = static_cast<double>(m.gain) * level;
      for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_NEAR(out[i], e * m.scale * wet[i] + (1.0 - e) * dry[i], 1e-6) << "sample " << i;
      }
    }
  }
}

}  // namespace
