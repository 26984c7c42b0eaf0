// The smooth mixer through zel.h, against a reference built from its formulas. The models
// (tests/processor/delay_models.py, smooth_*) enhance to 0.5 x W, W the enhanced hop of the unit
// model (the dry hop through the STFT and back), and report a fixed speech probability p. D is the
// input delayed by the reported delay. With l the level, e = gain factor x l, A = l x maximum
// dry/wet and the threshold T = max(sqrt(l) x threshold maximum, low clip):
// - the smoothed blend S = g_s x (A x 0.5 W + (1 - A) x D), g_s rising from 0 toward 1 by
//   1 - a^(n+1) (a = 0.01^(1/N_s)) while p > T, and staying 0 otherwise;
// - the half mix H = e/2 x 0.5 W + (1 - e/2) x D;
// - the routing crossfades from H to S over 30 ms once p stayed above its threshold for more
//   hops than its limit; with it disabled the output is S from the first hop;
// - skipping the post-processing gives the plain blend e x 0.5 W + (1 - e) x D.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/npy.h"
#include "zel.h"

namespace {

constexpr std::size_t kHop = 32;  // FFT 64, hop 32 at 16 kHz
constexpr std::uint32_t kRate = 16000;
constexpr double kScale = 0.5;  // of the enhanced hop
// The models' smooth-mixer record.
constexpr double kLowClip = 0.1, kThresholdMax = 0.6, kMaxDryWet = 0.8, kSmoothing = 0.005;
constexpr double kRoutingThreshold = 0.7;
constexpr std::size_t kRoutingHops = 5;

constexpr const char* kDisableRouting = "ZEL_DISABLE_SMART_MIXER_ROUTING";
constexpr const char* kSkip = "ZEL_SKIP_MODEL_POSTPROCESSING";

enum class Mode { Routing, NoRouting, Plain };

// One run: the mode, the level, the model (its probability and gain factor), one optional
// ZEL_SMOOTH_MIXER_ override and the record values the mixer is expected to use with it.
struct SmoothCase {
  const char* what;
  Mode mode;
  float level;
  float probability;
  float gain;
  const char* variable = nullptr;
  const char* value = nullptr;
  double low_clip = kLowClip;
  double threshold_max = kThresholdMax;
  double max_dry_wet = kMaxDryWet;
  double smoothing = kSmoothing;
};

std::vector<SmoothCase> cases() {
  std::vector<SmoothCase> out;
  // Every mode at both levels, both gain factors and the three probabilities: at level 0.4 the
  // threshold is 0.379 (0.3 fails, 0.5 and 0.9 pass; a threshold of level x 0.6 would let 0.3
  // pass); at level 1 it is 0.6 (only 0.9 passes).
  const std::pair<Mode, const char*> modes[] = {
      {Mode::NoRouting, "no routing"}, {Mode::Routing, "routing"}, {Mode::Plain, "plain"}};
  for (const auto& [mode, name] : modes) {
    for (const float level : {0.4f, 1.0f}) {
      for (const float gain : {0.5f, 1.25f}) {
        for (const float p : {0.3f, 0.5f, 0.9f}) out.push_back({name, mode, level, p, gain});
      }
    }
  }
  // The overrides, read at initialisation, without the routing.
  const auto over = [&](const char* variable, const char* value, float level, float p) -> SmoothCase& {
    out.push_back({"override", Mode::NoRouting, level, p, 1.25f, variable, value});
    return out.back();
  };
  over("ZEL_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP", "0.55", 0.4f, 0.5f).low_clip = 0.55;  // 0.5 fails
  over("ZEL_SMOOTH_MIXER_VAD_THRESHOLD_MAX", "0.3", 1.0f, 0.5f).threshold_max = 0.3;    // 0.5 passes
  over("ZEL_SMOOTH_MIXER_MAX_DRY_WET", "0.3", 0.4f, 0.9f).max_dry_wet = 0.3;
  // 16 samples, within a hop: the gain lands on 1 at the 16th sample and stays there.
  over("ZEL_SMOOTH_MIXER_SMOOTHING_TIME", "0.001", 1.0f, 0.9f).smoothing = 0.001;
  over("ZEL_SMOOTH_MIXER_SMOOTHING_TIME", "0.1", 0.4f, 0.9f).smoothing = 0.1;  // 1600 samples
  // Values the mixer cannot use keep the model's.
  over("ZEL_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP", "1.5", 0.4f, 0.5f);
  over("ZEL_SMOOTH_MIXER_MAX_DRY_WET", "-0.5", 1.0f, 0.9f);
  over("ZEL_SMOOTH_MIXER_SMOOTHING_TIME", "eleven", 1.0f, 0.9f);
  return out;
}

std::string probability_name(float p) { return p == 0.3f ? "0_3" : p == 0.5f ? "0_5" : "0_9"; }

std::string model_file(const SmoothCase& c) {
  return "smooth_p" + probability_name(c.probability) + "_gain" + (c.gain == 0.5f ? "0_5" : "1_25");
}

// Sets or clears one variable for a scope, clearing it again at the end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (name_ != nullptr) ::setenv(name_, value, 1);
  }
  ~ScopedEnv() {
    if (name_ != nullptr) ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

struct Output {
  std::vector<float> out;
  std::size_t delay = 0;
};

// The file's output for `input` in blocks of one hop (no adapter latency).
Output run(const std::string& file, float level, const std::vector<float>& input) {
  Output r;
  ZelModelHandle* model = nullptr;
  ZelProcessorHandle* processor = nullptr;
  ZelProcessorContextHandle* context = nullptr;
  const std::string path = support::fixture_path("processor_models/" + file + ".zelmodel");
  EXPECT_EQ(zel_model_create_from_file(&model, path.c_str()), ZelErrorCode_Success) << file;
  EXPECT_EQ(zel_processor_create(&processor, model, nullptr), ZelErrorCode_Success);
  EXPECT_EQ(zel_processor_context_create(&context, processor), ZelErrorCode_Success);
  EXPECT_EQ(zel_processor_initialize(processor, kRate, kHop, false), ZelErrorCode_Success);
  EXPECT_EQ(zel_processor_context_set_parameter(context, ZelProcessorParameter_EnhancementLevel, level),
            ZelErrorCode_Success);
  EXPECT_EQ(zel_processor_context_get_audio_delay(context, &r.delay), ZelErrorCode_Success);
  r.out = input;
  for (std::size_t pos = 0; pos + kHop <= r.out.size(); pos += kHop) {
    EXPECT_EQ(zel_processor_process(processor, r.out.data() + pos, kHop), ZelErrorCode_Success);
  }
  zel_processor_context_destroy(context);
  zel_processor_destroy(processor);
  zel_model_destroy(model);
  return r;
}

// 1 - a^(n+1) toward 1 with a = 0.01^(1/length): 99 % after `length` samples. When `lands`, the
// countdown of `length` runs out within a hop and the gain stands at 1 from sample length - 1 on.
double ramp(std::size_t n, double length, bool lands) {
  if (lands && static_cast<double>(n) + 1.0 >= length) return 1.0;
  return 1.0 - std::pow(0.01, static_cast<double>(n + 1) / length);
}

std::vector<double> reference(const SmoothCase& c, const std::vector<float>& w, const std::vector<float>& d) {
  const double l = c.level;
  const double e = static_cast<double>(c.gain) * l;
  const double a = l * c.max_dry_wet;
  const double threshold = std::fmax(std::sqrt(l) * c.threshold_max, c.low_clip);
  const bool speech = c.probability > threshold;
  const double smoothing = std::round(c.smoothing * kRate);
  const bool routed = c.probability > kRoutingThreshold;
  const double ramp_length = std::round(0.03 * kRate);
  std::vector<double> out(w.size());
  for (std::size_t n = 0; n < w.size(); ++n) {
    const double wet = kScale * w[n];
    if (c.mode == Mode::Plain) {
      out[n] = e * wet + (1.0 - e) * d[n];
      continue;
    }
    const double gain = speech ? ramp(n, smoothing, smoothing <= kHop) : 0.0;
    const double smooth = gain * (a * wet + (1.0 - a) * d[n]);
    if (c.mode == Mode::NoRouting) {
      out[n] = smooth;
      continue;
    }
    const double half = e / 2.0 * wet + (1.0 - e / 2.0) * d[n];
    // The routing opens in the hop whose count first exceeds the limit, ramping from its first sample.
    const std::size_t open = kRoutingHops * kHop;
    const double g = routed && n >= open ? ramp(n - open, ramp_length, true) : 0.0;
    out[n] = g * smooth + (1.0 - g) * half;
  }
  return out;
}

class SmoothMix : public testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(kDisableRouting);
    ::unsetenv(kSkip);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(SmoothMix, OutputFollowsTheFormulas) {
  std::vector<float> input(kHop * 70);
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = 0.8f * std::sin(0.37f * static_cast<float>(i)) * std::cos(0.011f * static_cast<float>(i));
  }
  // W at level 1 (the unit model has no smooth-mixer record: the simple mix passes W whole).
  const Output unit = run("smooth_unit", 1.0f, input);
  ASSERT_GT(unit.delay, 0u);
  std::vector<float> dry(input.size(), 0.0f);
  for (std::size_t i = unit.delay; i < input.size(); ++i) dry[i] = input[i - unit.delay];
  // The STFT reconstructs the dry hop: W is D at the reported delay.
  for (std::size_t i = 0; i < input.size(); ++i) ASSERT_NEAR(unit.out[i], dry[i], 1e-5) << "sample " << i;

  for (const SmoothCase& c : cases()) {
    SCOPED_TRACE(
        testing::Message() << c.what << ", level " << c.level << ", p " << c.probability << ", gain "
                           << c.gain
                           << (c.variable ? std::string(", ") + c.variable + "=" + c.value : std::string()));
    const ScopedEnv routing(c.mode == Mode::NoRouting ? kDisableRouting : nullptr, "");
    const ScopedEnv skip(c.mode == Mode::Plain ? kSkip : nullptr, "");
    const ScopedEnv override_value(c.variable, c.value);
    const Output r = run(model_file(c), c.level, input);
    ASSERT_EQ(r.delay, unit.delay);
    const std::vector<double> expected = reference(c, unit.out, dry);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_NEAR(r.out[i], expected[i], 1e-5) << "sample " << i;
    }
  }
}

// The routing variable counts by its presence: "0" disables the routing like an empty value. The
// skip variable wins over it.
TEST_F(SmoothMix, SwitchesCountByPresence) {
  std::vector<float> input(kHop * 20);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.5f * std::sin(0.21f * static_cast<float>(i));
  const SmoothCase no_routing{"no routing", Mode::NoRouting, 1.0f, 0.9f, 1.25f};
  const SmoothCase plain{"plain", Mode::Plain, 1.0f, 0.9f, 1.25f};
  const Output unit = run("smooth_unit", 1.0f, input);
  std::vector<float> dry(input.size(), 0.0f);
  for (std::size_t i = unit.delay; i < input.size(); ++i) dry[i] = input[i - unit.delay];
  struct Switch {
    const char* routing;
    const char* skip;
    const SmoothCase* expected;
  };
  const Switch switches[] = {{"0", nullptr, &no_routing}, {"1", nullptr, &no_routing}, {"", "0", &plain}};
  for (const Switch& s : switches) {
    SCOPED_TRACE(testing::Message() << "routing '" << s.routing << "', skip '" << (s.skip ? s.skip : "unset")
                                    << "'");
    const ScopedEnv routing(kDisableRouting, s.routing);
    const ScopedEnv skip(s.skip != nullptr ? kSkip : nullptr, s.skip);
    const Output r = run(model_file(*s.expected), 1.0f, input);
    const std::vector<double> expected = reference(*s.expected, unit.out, dry);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_NEAR(r.out[i], expected[i], 1e-5) << "sample " << i;
    }
  }
}

}  // namespace
