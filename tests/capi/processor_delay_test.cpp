// The reported delay is the lag of the output, measured with an impulse through zel.h, for models
// whose network holds back as many hops as the metadata's lookahead, fewer, or more (refused).
// The models (tests/processor/delay_models.py) return exactly the frame their network holds back,
// so the enhanced path alone, at level 1, carries the impulse to its own lag; at level 0.5 a wet
// path out of step with the dry one would split it into two halves.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <string>
#include <vector>

#include "support/npy.h"
#include "zel.h"

namespace {

struct DelayModel {
  const char* name;
  std::size_t lookahead;  // the metadata's
  bool accepted;          // the network holds back no more than the lookahead
};

constexpr DelayModel kModels[] = {
    {"passthrough_la0", 0, true}, {"passthrough_la1", 1, true}, {"passthrough_la2", 2, true},
    {"fe_own0_la0", 0, true},     {"fe_own1_la1", 1, true},     {"fe_own2_la2", 2, true},
    {"fe_own0_la1", 1, true},     {"fe_own0_la2", 2, true},     {"fe_own1_la2", 2, true},
    {"fe_own1_la0", 0, false},    {"fe_own2_la1", 1, false},    {"dfn_own0_la0", 0, true},
    {"dfn_own1_la1", 1, true},    {"dfn_own2_la2", 2, true},    {"dfn_own0_la1", 1, true},
    {"dfn_own0_la2", 2, true},    {"dfn_own1_la2", 2, true},    {"dfn_own1_la0", 0, false},
    {"dfn_own2_la1", 1, false},
};

// How the processor runs: the context's level and bypass, and the caller's blocks.
struct Setting {
  const char* name;
  float level;
  bool bypass;
  std::size_t block;
  bool variable;
};

constexpr Setting kSettings[] = {
    {"level 1, block 32", 1.0f, false, 32, false},  {"level 0.5, block 32", 0.5f, false, 32, false},
    {"level 1, block 20", 1.0f, false, 20, false},  {"level 0.5, block 20", 0.5f, false, 20, false},
    {"level 0.5, variable", 0.5f, false, 50, true}, {"level 0", 0.0f, false, 32, false},
    {"bypass, block 20", 1.0f, true, 20, false},    {"bypass at 0.5, block 32", 0.5f, true, 32, false},
};

constexpr std::size_t kHop = 32;  // the models' FFT 64 and hop 32 at 16 kHz
constexpr std::size_t kFft = 64;

struct Handles {
  ZelModelHandle* model = nullptr;
  ZelProcessorHandle* processor = nullptr;
  ZelProcessorContextHandle* context = nullptr;
  ~Handles() {
    zel_processor_context_destroy(context);
    zel_processor_destroy(processor);
    zel_model_destroy(model);
  }
};

std::string model_path(const DelayModel& m) {
  return support::fixture_path(std::string("processor_models/delay_") + m.name + ".zelmodel");
}

TEST(CapiDelay, NetworkHoldingBackMoreThanTheLookaheadIsRefused) {
  for (const DelayModel& m : kModels) {
    Handles h;
    ASSERT_EQ(zel_model_create_from_file(&h.model, model_path(m).c_str()), ZelErrorCode_Success) << m.name;
    const ZelErrorCode status = zel_processor_create(&h.processor, h.model, nullptr);
    EXPECT_EQ(status, m.accepted ? ZelErrorCode_Success : ZelErrorCode_ModelTypeUnsupported) << m.name;
    if (!m.accepted) {
      EXPECT_EQ(h.processor, nullptr) << m.name;
    }
  }
}

// The impulse comes out once, whole, at the reported delay, at every level and under bypass.
TEST(CapiDelay, ImpulseLagIsTheReportedDelay) {
  for (const DelayModel& m : kModels) {
    if (!m.accepted) continue;
    for (const Setting& s : kSettings) {
      SCOPED_TRACE(std::string(m.name) + ", " + s.name);
      Handles h;
      ASSERT_EQ(zel_model_create_from_file(&h.model, model_path(m).c_str()), ZelErrorCode_Success);
      ASSERT_EQ(zel_processor_create(&h.processor, h.model, nullptr), ZelErrorCode_Success);
      ASSERT_EQ(zel_processor_context_create(&h.context, h.processor), ZelErrorCode_Success);
      ASSERT_EQ(zel_processor_initialize(h.processor, 16000, s.block, s.variable), ZelErrorCode_Success);
      ASSERT_EQ(
          zel_processor_context_set_parameter(h.context, ZelProcessorParameter_EnhancementLevel, s.level),
          ZelErrorCode_Success);
      ASSERT_EQ(zel_processor_context_set_parameter(h.context, ZelProcessorParameter_Bypass,
                                                    s.bypass ? 1.0f : 0.0f),
                ZelErrorCode_Success);
      std::size_t delay = 0;
      ASSERT_EQ(zel_processor_context_get_audio_delay(h.context, &delay), ZelErrorCode_Success);
      // The adapter's latency, then t - h and the lookahead's hops.
      const std::size_t latency = s.variable ? kHop - 1 : kHop - std::gcd(s.block, kHop);
      EXPECT_EQ(delay, latency + kFft - kHop + m.lookahead * kHop);

      const std::size_t at = 1001;
      std::vector<float> signal(at + delay + 20 * kHop, 0.0f);
      signal[at] = 1.0f;
      std::vector<float> out;
      // Variable blocks of 1 to 50 samples, in a fixed pattern.
      const std::size_t pattern[] = {50, 17, 2, 33, 1, 49, 32};
      for (std::size_t pos = 0, i = 0; pos < signal.size(); ++i) {
        const std::size_t n = std::min(s.variable ? pattern[i % 7] : s.block, signal.size() - pos);
        if (!s.variable && n < s.block) break;
        std::vector<float> x(signal.begin() + static_cast<std::ptrdiff_t>(pos),
                             signal.begin() + static_cast<std::ptrdiff_t>(pos + n));
        ASSERT_EQ(zel_processor_process(h.processor, x.data(), x.size()), ZelErrorCode_Success);
        out.insert(out.end(), x.begin(), x.end());
        pos += n;
      }
      ASSERT_GT(out.size(), at + delay);
      std::size_t peak = 0;
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (std::fabs(out[i]) > std::fabs(out[peak])) peak = i;
      }
      EXPECT_EQ(peak, at + delay);
      // A FastEnhancer never passes the highest bin: the impulse loses 1/64 of itself.
      EXPECT_NEAR(out[peak], 1.0f, 0.02f);
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (i != peak && std::fabs(out[i]) >= 0.02f) {
          ADD_FAILURE() << "sample " << i << " = " << out[i] << " besides the impulse at " << peak;
          break;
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
