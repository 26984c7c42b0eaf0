// Through zel.h, with real networks: after a reset or a new initialisation, a processor, a VAD and
// an analyzer pair answer every following block as fresh handles of the same model answer the
// same blocks (the audio, the detectors' readings, the analysis scores, bit for bit). The audio
// before the change leaves part of a hop in the block adapter and state in the networks' recurrent
// layers and histories, which the change must clear.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "support/npy.h"
#include "zel.h"

namespace {

constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kBlock = 100;  // hops of 8, 16 and 15 samples: never a whole number of them

struct Model {
  ZelModelHandle* handle = nullptr;
  explicit Model(const std::string& name) {
    const std::string path = support::fixture_path("reset_models/" + name + ".zelmodel");
    EXPECT_EQ(zel_model_create_from_file(&handle, path.c_str()), ZelErrorCode_Success) << path;
  }
  ~Model() { zel_model_destroy(handle); }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
};

std::vector<float> noise(std::size_t n, float amplitude, std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

// Block sizes: `block` in fixed mode, random sizes up to it in variable mode.
std::vector<std::size_t> blocks(std::size_t count, bool variable, std::mt19937& rng) {
  std::uniform_int_distribution<std::size_t> size(1, kBlock);
  std::vector<std::size_t> sizes(count, kBlock);
  if (variable) {
    for (auto& n : sizes) n = size(rng);
  }
  return sizes;
}

// Everything a block leaves readable, as bits.
using Reading = std::vector<std::uint32_t>;

void append(Reading& r, const float* values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) r.push_back(std::bit_cast<std::uint32_t>(values[i]));
}

// One handle of each kind behind one interface: set up, one block, the change.
class Handle {
 public:
  virtual ~Handle() = default;
  virtual Reading block(const std::vector<float>& audio) = 0;
  virtual void reset() = 0;
  virtual void initialize(bool variable) = 0;
};

class ProcessorHandle final : public Handle {
 public:
  explicit ProcessorHandle(const Model& model) {
    EXPECT_EQ(zel_processor_create(&processor_, model.handle, nullptr), ZelErrorCode_Success);
    EXPECT_EQ(zel_processor_context_create(&context_, processor_), ZelErrorCode_Success);
    EXPECT_EQ(zel_energy_vad_context_create(&energy_, processor_), ZelErrorCode_Success);
  }
  ~ProcessorHandle() override {
    zel_energy_vad_context_destroy(energy_);
    zel_processor_context_destroy(context_);
    zel_processor_destroy(processor_);
  }
  Reading block(const std::vector<float>& audio) override {
    std::vector<float> out = audio;
    EXPECT_EQ(zel_processor_process(processor_, out.data(), out.size()), ZelErrorCode_Success);
    bool speech = false;
    EXPECT_EQ(zel_energy_vad_context_is_speech_detected(energy_, &speech), ZelErrorCode_Success);
    Reading r;
    append(r, out.data(), out.size());
    r.push_back(speech ? 1u : 0u);
    return r;
  }
  void reset() override { EXPECT_EQ(zel_processor_context_reset(context_), ZelErrorCode_Success); }
  void initialize(bool variable) override {
    EXPECT_EQ(zel_processor_initialize(processor_, kRate, kBlock, variable), ZelErrorCode_Success);
  }

 private:
  ZelProcessorHandle* processor_ = nullptr;
  ZelProcessorContextHandle* context_ = nullptr;
  ZelEnergyVadContextHandle* energy_ = nullptr;
};

class VadHandle final : public Handle {
 public:
  explicit VadHandle(const Model& model) {
    EXPECT_EQ(zel_vad_create(&vad_, model.handle, nullptr), ZelErrorCode_Success);
    EXPECT_EQ(zel_vad_context_create(&context_, vad_), ZelErrorCode_Success);
  }
  ~VadHandle() override {
    zel_vad_context_destroy(context_);
    zel_vad_destroy(vad_);
  }
  Reading block(const std::vector<float>& audio) override {
    EXPECT_EQ(zel_vad_process(vad_, audio.data(), audio.size()), ZelErrorCode_Success);
    bool speech = false;
    float probability = 0.0f;
    EXPECT_EQ(zel_vad_context_is_speech_detected(context_, &speech), ZelErrorCode_Success);
    EXPECT_EQ(zel_vad_context_get_raw_vad_probability(context_, &probability), ZelErrorCode_Success);
    Reading r;
    append(r, &probability, 1);
    r.push_back(speech ? 1u : 0u);
    return r;
  }
  void reset() override { EXPECT_EQ(zel_vad_context_reset(context_), ZelErrorCode_Success); }
  void initialize(bool variable) override {
    EXPECT_EQ(zel_vad_initialize(vad_, kRate, kBlock, variable), ZelErrorCode_Success);
  }

 private:
  ZelVadHandle* vad_ = nullptr;
  ZelVadContextHandle* context_ = nullptr;
};

class AnalyzerPairHandle final : public Handle {
 public:
  explicit AnalyzerPairHandle(const Model& model) {
    EXPECT_EQ(zel_analyzer_pair_create(&collector_, &analyzer_, model.handle), ZelErrorCode_Success);
  }
  ~AnalyzerPairHandle() override {
    zel_analyzer_destroy(analyzer_);
    zel_collector_destroy(collector_);
  }
  Reading block(const std::vector<float>& audio) override {
    EXPECT_EQ(zel_collector_buffer(collector_, audio.data(), audio.size()), ZelErrorCode_Success);
    ZelAnalysisResult result;
    std::memset(&result, 0, sizeof result);
    EXPECT_EQ(zel_analyzer_analyze_buffered(analyzer_, &result), ZelErrorCode_Success);
    const float scores[] = {result.risk_score,         result.speaker_reverb, result.speaker_loudness,
                            result.interfering_speech, result.noise,          result.codec_degradation,
                            result.packet_loss};
    Reading r;
    append(r, scores, 7);
    return r;
  }
  void reset() override { EXPECT_EQ(zel_analyzer_reset(analyzer_), ZelErrorCode_Success); }
  void initialize(bool variable) override {
    EXPECT_EQ(zel_collector_initialize(collector_, kRate, kBlock, variable), ZelErrorCode_Success);
  }

 private:
  ZelCollectorHandle* collector_ = nullptr;
  ZelAnalyzerHandle* analyzer_ = nullptr;
};

enum class Kind { Processor, Vad, AnalyzerPair };
enum class Change { Reset, Initialize };

struct Case {
  const char* name;
  Kind kind;
  Change change;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::unique_ptr<Handle> open(Kind kind, const Model& model) {
  switch (kind) {
    case Kind::Processor:
      return std::make_unique<ProcessorHandle>(model);
    case Kind::Vad:
      return std::make_unique<VadHandle>(model);
    case Kind::AnalyzerPair:
      return std::make_unique<AnalyzerPairHandle>(model);
  }
  return nullptr;
}

const char* model_of(Kind kind) {
  switch (kind) {
    case Kind::Processor:
      return "enhancement";
    case Kind::Vad:
      return "vad";
    case Kind::AnalyzerPair:
      return "analysis";
  }
  return "";
}

// The model's hop in samples at kRate.
std::size_t hop_of(Kind kind) {
  switch (kind) {
    case Kind::Processor:
      return 8;
    case Kind::Vad:
      return 16;
    case Kind::AnalyzerPair:
      return 15;
  }
  return 1;
}

constexpr Case kCases[] = {
    {"processor_context_reset", Kind::Processor, Change::Reset},
    {"processor_initialized_again", Kind::Processor, Change::Initialize},
    {"vad_context_reset", Kind::Vad, Change::Reset},
    {"vad_initialized_again", Kind::Vad, Change::Initialize},
    {"analyzer_reset", Kind::AnalyzerPair, Change::Reset},
    {"collector_initialized_again", Kind::AnalyzerPair, Change::Initialize},
};

class AfterReset : public testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(AfterReset, HandlesAnswerAsFreshOnes) {
  const auto& [c, variable] = GetParam();
  const Model model(model_of(c.kind));
  auto used = open(c.kind, model);
  auto fresh = open(c.kind, model);
  used->initialize(variable);
  fresh->initialize(variable);

  // Before the change: noise, and for the VAD then silence, which its network takes for speech,
  // and two blocks of noise again (for the network's history; the detector still holds speech).
  std::mt19937 rng(17);
  std::size_t total = 0;
  Reading last;
  std::size_t index = 0;
  for (const std::size_t n : blocks(200, variable, rng)) {
    const bool silent = c.kind == Kind::Vad && index >= 50 && index < 198;
    last = used->block(noise(n, silent ? 0.0f : 0.5f, rng));
    total += n;
    ++index;
  }
  // Part of a hop stays behind in the block adapter.
  while (total % hop_of(c.kind) == 0) {
    last = used->block(noise(kBlock, 0.5f, rng));
    total += kBlock;
  }
  // A detector holds speech when the change comes (the reading's last value is its decision).
  if (c.kind != Kind::AnalyzerPair) {
    ASSERT_EQ(last.back(), 1u) << "the detector does not hold speech at the change";
  }

  if (c.change == Change::Reset) {
    used->reset();
    fresh->reset();
  } else {
    used->initialize(variable);
    fresh->initialize(variable);
  }
  index = 0;
  for (const std::size_t n : blocks(80, variable, rng)) {
    // Noise shorter than the detectors' hold, then silence: a detector's history that survived
    // the change shows in one or the other.
    const auto audio = noise(n, index < 20 ? 0.5f : 0.0f, rng);
    ASSERT_EQ(used->block(audio), fresh->block(audio)) << "block " << index;
    ++index;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, AfterReset, testing::Combine(testing::ValuesIn(kCases), testing::Bool()),
                         [](const auto& param_info) {
                           return std::string(std::get<0>(param_info.param).name) +
                                  (std::get<1>(param_info.param) ? "_variable" : "_fixed");
                         });

}  // namespace
