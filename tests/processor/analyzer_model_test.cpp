// The analyzer pair through libzel with analysis models written by the model writer: the scores
// of an all-zero input (right after creation, and again after a reset) against the NumPy
// reference of the analysis networks combined in float32, the collector feeding the network,
// and the model kinds the pair refuses.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/alloc_counter.h"
#include "support/npy.h"
#include "zel.h"

namespace {

ZelModelHandle* load(const std::string& relative) {
  ZelModelHandle* model = nullptr;
  EXPECT_EQ(zel_model_create_from_file(&model, support::fixture_path(relative).c_str()), ZelErrorCode_Success)
      << relative;
  return model;
}

std::vector<float> as_vector(const ZelAnalysisResult& r) {
  return {r.risk_score, r.speaker_reverb,    r.speaker_loudness, r.interfering_speech,
          r.noise,      r.codec_degradation, r.packet_loss};
}

void expect_scores(const ZelAnalysisResult& got, const support::NpyArray& want) {
  const auto g = as_vector(got);
  ASSERT_EQ(want.values.size(), g.size());
  for (std::size_t i = 0; i < g.size(); ++i)
    EXPECT_NEAR(g[i], want.values[i], 1e-5 + 1e-4 * std::fabs(want.values[i])) << "score " << i;
}

class AnalyzerModel : public ::testing::TestWithParam<const char*> {};

TEST_P(AnalyzerModel, ZeroInputScoresMatchTheReference) {
  const std::string name = GetParam();
  ZelModelHandle* model = load("analyzer_models/" + name + ".zelmodel");
  ASSERT_NE(model, nullptr);
  ZelCollectorHandle* collector = nullptr;
  ZelAnalyzerHandle* analyzer = nullptr;
  const ZelErrorCode created = zel_analyzer_pair_create(&collector, &analyzer, model);
  zel_model_destroy(model);  // the analyzer keeps the model alive
  ASSERT_EQ(created, ZelErrorCode_Success);
  const auto want = support::load_npy(support::fixture_path("analyzer_models/" + name + "_zeros_scores.npy"));

  ZelAnalysisResult result{};
  ASSERT_EQ(zel_analyzer_analyze_buffered(analyzer, &result), ZelErrorCode_Success);
  expect_scores(result, want);

  // Audio moves the scores; a reset brings the silence input back before the collector runs.
  ASSERT_EQ(zel_collector_initialize(collector, 16000, 15, false), ZelErrorCode_Success);
  std::vector<float> block(15);
  alloc_counter::arm();
  for (int n = 0; n < 40; ++n) {
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = 0.5f * std::sin(0.9f * static_cast<float>(static_cast<std::size_t>(n) * 15 + i));
    ASSERT_EQ(zel_collector_buffer(collector, block.data(), block.size()), ZelErrorCode_Success);
  }
  EXPECT_EQ(alloc_counter::disarm(), 0u);
  ZelAnalysisResult heard{};
  ASSERT_EQ(zel_analyzer_analyze_buffered(analyzer, &heard), ZelErrorCode_Success);
  EXPECT_NE(as_vector(heard), as_vector(result));
  ASSERT_EQ(zel_analyzer_reset(analyzer), ZelErrorCode_Success);
  ASSERT_EQ(zel_analyzer_analyze_buffered(analyzer, &result), ZelErrorCode_Success);
  expect_scores(result, want);

  zel_collector_destroy(collector);
  ASSERT_EQ(zel_analyzer_analyze_buffered(analyzer, &result), ZelErrorCode_Success);
  zel_analyzer_destroy(analyzer);
}

INSTANTIATE_TEST_SUITE_P(Networks, AnalyzerModel,
                         ::testing::Values("analyzer_unet", "analyzer_crnn", "analyzer_crnn_signed_weights"));

TEST(AnalyzerModelKinds, OtherKindsAreRefused) {
  for (const char* file :
       {"processor_models/passthrough_48k.zelmodel", "processor_models/vad_passthrough.zelmodel"}) {
    ZelModelHandle* model = load(file);
    ASSERT_NE(model, nullptr);
    ZelCollectorHandle* collector = nullptr;
    ZelAnalyzerHandle* analyzer = nullptr;
    EXPECT_EQ(zel_analyzer_pair_create(&collector, &analyzer, model), ZelErrorCode_ModelTypeUnsupported)
        << file;
    EXPECT_EQ(collector, nullptr);
    EXPECT_EQ(analyzer, nullptr);
    zel_model_destroy(model);
  }
}

}  // namespace
