// Why a model is refused: processor, VAD and analyzer-pair creation, the functions the C layer
// calls, over model files that each break one thing. Every row asserts the status the C layer
// answers (105) and the reason the creation gives, which zel.h has no channel for.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>

#include "capi/engine_handles.h"
#include "common/aligned.h"
#include "processor/engine_factory.h"
#include "support/npy.h"
#include "zelmodel/model.h"

namespace {

// A model file of the fixtures, loaded; the block it views goes with it.
struct LoadedModel {
  common::AlignedBlock block;
  std::optional<zelmodel::Model> model;
};

LoadedModel load(const std::string& name) {
  std::ifstream in(support::fixture_path("refused_models/" + name + ".zelmodel"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LoadedModel loaded{common::AlignedBlock::zeroed(bytes.size()), std::nullopt};
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(loaded.block.data()));
  auto model = zelmodel::Model::from_slice(std::span<const std::byte>(loaded.block.data(), bytes.size()));
  if (model) loaded.model.emplace(std::move(model).value());
  return loaded;
}

enum class Creation { Processor, Vad, AnalyzerPair };

const char* name_of(Creation c) {
  switch (c) {
    case Creation::Processor:
      return "processor";
    case Creation::Vad:
      return "VAD";
    case Creation::AnalyzerPair:
      return "analyzer pair";
  }
  return "?";
}

// The C status of the creation and its reason ("" when it was made).
struct Outcome {
  ZelErrorCode status;
  std::string reason;
};

template <typename Created>
Outcome outcome_of(const Created& created) {
  return Outcome{zel::capi::status_of(created), created ? std::string() : created.error().reason};
}

Outcome create(Creation creation, const zelmodel::Model& model) {
  switch (creation) {
    case Creation::Processor:
      return outcome_of(
          processor::create_realtime_processor(model, processor::EngineRole::Processor, nullptr));
    case Creation::Vad:
      return outcome_of(processor::create_realtime_processor(model, processor::EngineRole::Vad, nullptr));
    case Creation::AnalyzerPair:
      return outcome_of(processor::create_analyzer_pair(model));
  }
  return Outcome{ZelErrorCode_Internal, "unknown creation"};
}

struct Case {
  const char* file;
  Creation creation;
  const char* reason;  // a distinctive part of it; null: the model is accepted
};

TEST(RefusalReasons, EachRefusedModelSaysWhy) {
  using C = Creation;
  const Case cases[] = {
      // The unchanged models the others are made from.
      {"fe", C::Processor, nullptr},
      {"passthrough", C::Processor, nullptr},
      {"vad", C::Vad, nullptr},
      {"crnn", C::AnalyzerPair, nullptr},
      // A kind the creation does not take.
      {"vad", C::Processor, "a processor takes Enhancement or DefaultEnhancement metadata, not Vad"},
      {"crnn", C::Processor, "a processor takes Enhancement or DefaultEnhancement metadata, not Analysis"},
      {"fe", C::Vad, "a VAD takes Vad metadata, not Enhancement"},
      {"crnn", C::Vad, "a VAD takes Vad metadata, not Analysis"},
      {"fe", C::AnalyzerPair, "an analyzer pair takes Analysis metadata, not Enhancement"},
      {"vad", C::AnalyzerPair, "an analyzer pair takes Analysis metadata, not Vad"},
      {"target_speaker", C::Processor,
       "a processor takes Enhancement or DefaultEnhancement metadata, not TseEnhancement"},
      {"target_speaker", C::Vad, "a VAD takes Vad metadata, not TseEnhancement"},
      {"target_speaker", C::AnalyzerPair, "an analyzer pair takes Analysis metadata, not TseEnhancement"},
      {"enrollment", C::Processor,
       "a processor takes Enhancement or DefaultEnhancement metadata, not Enrollment"},
      {"enrollment", C::Vad, "a VAD takes Vad metadata, not Enrollment"},
      {"enrollment", C::AnalyzerPair, "an analyzer pair takes Analysis metadata, not Enrollment"},
      // Each bound of the model bounds.
      {"stored_rate_7999", C::Processor, "the stored sample rate is below 8000 Hz"},
      {"fft_16385", C::Processor, "the FFT size is 0 or above 16384 samples"},
      {"window_above_fft", C::Processor, "the window size is 0 or above the FFT size"},
      {"hop_above_fft", C::Processor, "the hop size is 0 or above the FFT size"},
      {"fft_65_hops", C::Processor, "the FFT is more than 64 hops long"},
      {"lookahead_above_1s", C::Processor, "the lookahead is longer than 1 s"},
      {"vad_lookahead_above_1s", C::Vad, "the lookahead is longer than 1 s"},
      {"analysis_window_2e30", C::AnalyzerPair,
       "the analysis window (bins x max_frames) is empty or above 2^22"},
      {"default_level_above_10", C::Processor, "the default level is not finite or beyond 10 in magnitude"},
      {"gain_factor_nan", C::Processor, "the gain factor is not finite or beyond 10 in magnitude"},
      {"max_dry_wet_inf", C::Processor, "the smooth mixer's maximum dry/wet is not finite"},
      {"analysis_weight_nan", C::AnalyzerPair, "an analysis weight is not finite"},
      // The network holds back more than the lookahead: the dry path waits, within 1 s.
      {"dfn_holds_back_2_of_1", C::Processor, nullptr},
      {"dfn_holds_back_above_1s", C::Processor, "the network holds back more than 1 s"},
      // Runners that cannot be built: the runner's own reason follows.
      {"fe_state_1_byte", C::Processor,
       "no runner for the model: the network does not run within the stored working-memory sizes"},
      {"fe_state_2e40", C::Processor,
       "no runner for the model: working memory exceeds what a model may ask for"},
      {"fe_bins_not_the_metadata", C::Processor,
       "no runner for the model: the network's FFT size gives other bins than the metadata's"},
      {"enhancement_with_vad_network", C::Processor,
       "no runner for the model: metadata kind Enhancement does not take network kind DfnVad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " as a " + name_of(c.creation));
    const LoadedModel loaded = load(c.file);
    ASSERT_TRUE(loaded.model.has_value()) << "does not load";
    const Outcome got = create(c.creation, *loaded.model);
    if (c.reason == nullptr) {
      EXPECT_EQ(got.status, ZelErrorCode_Success) << got.reason;
      continue;
    }
    EXPECT_EQ(got.status, ZelErrorCode_ModelTypeUnsupported);
    EXPECT_NE(got.reason.find(c.reason), std::string::npos) << "reason: " << got.reason;
  }
}

}  // namespace
