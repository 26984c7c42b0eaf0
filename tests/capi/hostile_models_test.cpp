// Model files a careless or hostile writer could make (gen_hostile_models.py), through zel.h
// alone: each loads, and each creation answers what the table says; a refusal is 105, never a
// stopped process. What is accepted also runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/npy.h"
#include "zel.h"

namespace {

struct AlignedFree {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

// The file in a 64-byte aligned buffer, which must outlive everything made from the model.
std::unique_ptr<std::uint8_t, AlignedFree> read_aligned(const std::string& path, std::size_t& size) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size = bytes.size();
  std::unique_ptr<std::uint8_t, AlignedFree> buffer(
      static_cast<std::uint8_t*>(std::aligned_alloc(64, (bytes.size() + 64) / 64 * 64)));
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  return buffer;
}

std::vector<float> noise(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.3f * std::sin(0.37f * static_cast<float>(i));
  return x;
}

// Blocks of one model hop at the model's own rate (the highest caller rate for a model stored at a
// higher one), run through an accepted handle.
struct Native {
  std::uint32_t rate = 0;
  std::size_t block = 0;
};

Native native(const ZelModelHandle* model) {
  Native n;
  EXPECT_EQ(zel_model_get_optimal_sample_rate(model, &n.rate), ZelErrorCode_Success);
  n.rate = std::min<std::uint32_t>(n.rate, 192000);
  EXPECT_EQ(zel_model_get_optimal_block_size(model, n.rate, &n.block), ZelErrorCode_Success);
  return n;
}

TEST(HostileModels, EachCreationAnswersAsTabled) {
  std::ifstream in(support::fixture_path("hostile_models/index.json"));
  ASSERT_TRUE(in.good());
  const nlohmann::json index = nlohmann::json::parse(in);
  ASSERT_GT(index["models"].size(), 60u);
  for (const auto& entry : index["models"]) {
    const std::string name = entry["name"];
    SCOPED_TRACE(name);
    std::size_t size = 0;
    const auto buffer =
        read_aligned(support::fixture_path("hostile_models/" + entry["file"].get<std::string>()), size);
    ZelModelHandle* model = nullptr;
    ASSERT_EQ(zel_model_create_from_buffer(&model, buffer.get(), size), ZelErrorCode_Success);
    const Native at = native(model);

    ZelProcessorHandle* processor = nullptr;
    EXPECT_EQ(zel_processor_create(&processor, model, nullptr), entry["processor"].get<ZelErrorCode>());
    if (processor != nullptr) {
      ASSERT_EQ(zel_processor_initialize(processor, at.rate, at.block, false), ZelErrorCode_Success);
      std::vector<float> x = noise(at.block);
      for (int i = 0; i < 4; ++i)
        ASSERT_EQ(zel_processor_process(processor, x.data(), x.size()), ZelErrorCode_Success);
      for (float v : x) ASSERT_TRUE(std::isfinite(v));
      zel_processor_destroy(processor);
    }

    ZelVadHandle* vad = nullptr;
    EXPECT_EQ(zel_vad_create(&vad, model, nullptr), entry["vad"].get<ZelErrorCode>());
    if (vad != nullptr) {
      ASSERT_EQ(zel_vad_initialize(vad, at.rate, at.block, false), ZelErrorCode_Success);
      const std::vector<float> x = noise(at.block);
      for (int i = 0; i < 4; ++i) ASSERT_EQ(zel_vad_process(vad, x.data(), x.size()), ZelErrorCode_Success);
      zel_vad_destroy(vad);
    }

    ZelCollectorHandle* collector = nullptr;
    ZelAnalyzerHandle* analyzer = nullptr;
    EXPECT_EQ(zel_analyzer_pair_create(&collector, &analyzer, model), entry["analyzer"].get<ZelErrorCode>());
    if (collector != nullptr) {
      ASSERT_EQ(zel_collector_initialize(collector, at.rate, at.block, false), ZelErrorCode_Success);
      const std::vector<float> x = noise(at.block);
      for (int i = 0; i < 4; ++i)
        ASSERT_EQ(zel_collector_buffer(collector, x.data(), x.size()), ZelErrorCode_Success);
      ZelAnalysisResult result{};
      ASSERT_EQ(zel_analyzer_analyze_buffered(analyzer, &result), ZelErrorCode_Success);
      EXPECT_TRUE(std::isfinite(result.risk_score));
      zel_collector_destroy(collector);
      zel_analyzer_destroy(analyzer);
    }
    zel_model_destroy(model);
  }
}

}  // namespace
