// An analyzer pair of a real analysis network through libzel: the collector on an audio thread,
// analyses and resets on another, the pair created and destroyed on a third. ThreadSanitizer
// must find no race, and every analysis must succeed with finite scores.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "support/npy.h"
#include "zel.h"

namespace {

TEST(AnalyzerModelThreads, CollectAndAnalyzeOnTwoThreads) {
  for (const char* name : {"analyzer_unet", "analyzer_crnn"}) {
    ZelModelHandle* model = nullptr;
    const std::string path = support::fixture_path(std::string("analyzer_models/") + name + ".zelmodel");
    ASSERT_EQ(zel_model_create_from_file(&model, path.c_str()), ZelErrorCode_Success);
    ZelCollectorHandle* collector = nullptr;
    ZelAnalyzerHandle* analyzer = nullptr;
    ASSERT_EQ(zel_analyzer_pair_create(&collector, &analyzer, model), ZelErrorCode_Success);
    zel_model_destroy(model);
    ASSERT_EQ(zel_collector_initialize(collector, 16000, 40, true), ZelErrorCode_Success);

    std::atomic<bool> done{false};
    std::thread audio([&] {
      std::vector<float> block(40);
      for (int n = 0; n < 600; ++n) {
        const std::size_t length = 1 + static_cast<std::size_t>(n) * 7 % 40;
        for (std::size_t i = 0; i < length; ++i) block[i] = 0.4f * std::sin(0.2f * static_cast<float>(n + i));
        EXPECT_EQ(zel_collector_buffer(collector, block.data(), length), ZelErrorCode_Success);
      }
      done.store(true);
    });
    std::thread worker([&] {
      for (int k = 0; !done.load() || k < 10; ++k) {
        if (k % 7 == 3) {
          EXPECT_EQ(zel_analyzer_reset(analyzer), ZelErrorCode_Success);
        }
        ZelAnalysisResult r{};
        ASSERT_EQ(zel_analyzer_analyze_buffered(analyzer, &r), ZelErrorCode_Success);
        EXPECT_TRUE(std::isfinite(r.risk_score) && std::isfinite(r.noise)) << name;
      }
    });
    audio.join();
    worker.join();
    zel_analyzer_destroy(analyzer);
    zel_collector_destroy(collector);
  }
}

}  // namespace
