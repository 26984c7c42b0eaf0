// The collector on one thread and the analyzer on another, with resets from both sides:
// ThreadSanitizer must find no race, and every input the runner receives must be one whole
// snapshot (collected frames first, then zero frames, never a mix).

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "analyzer_test_runner.h"
#include "processor/analyzer_pair.h"

namespace {

TEST(AnalyzerThreads, CollectAndAnalyzeConcurrently) {
  constexpr std::size_t kBins = 33;
  constexpr std::size_t kFrames = 8;
  auto log = std::make_shared<support::AnalysisLog>();
  auto created = processor::create_analyzer_pair(
      support::scripted_analysis(support::analysis_metadata(16000, 64, 32, kFrames, 1), log));
  ASSERT_TRUE(created.ok());
  auto pair = std::move(created).value();
  ASSERT_TRUE(pair.collector->initialize(16000, 48, false));

  std::atomic<bool> done{false};
  std::thread audio([&] {
    std::vector<float> block(48);
    for (int n = 0; n < 3000; ++n) {
      for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = 0.5f * std::sin(0.3f * static_cast<float>(n * 48 + i));
      EXPECT_TRUE(pair.collector->buffer(block));
      if (n % 500 == 499) pair.analyzer->reset();  // the reset store is fine on the audio thread too
    }
    done.store(true);
  });

  int analyses = 0;
  int torn = 0;
  while (!done.load() || analyses < 50) {
    if (analyses % 40 == 39) pair.analyzer->reset();
    auto r = pair.analyzer->analyze();
    ASSERT_TRUE(r.ok());
    ++analyses;
    std::lock_guard<std::mutex> lock(log->mutex);
    ASSERT_EQ(log->last_input.size(), kBins * kFrames);
    bool seen_empty = false;
    for (std::size_t f = 0; f < kFrames; ++f) {
      double e = 0.0;
      for (std::size_t b = 0; b < kBins; ++b) e += std::norm(log->last_input[f * kBins + b]);
      if (e == 0.0)
        seen_empty = true;
      else if (seen_empty)
        ++torn;
    }
  }
  audio.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
