// The collector's audio path allocates nothing after initialisation, resets included.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "analyzer_test_runner.h"
#include "processor/analyzer_pair.h"
#include "support/alloc_counter.h"

namespace {

// Runs one collector through fixed and then variable block lengths and counts heap allocations
// over 200 calls to buffer. The pair, the initialisation and the input block come before the
// counter is armed, so their own allocations stay out of the count.
TEST(CollectorRealtime, BufferAllocatesNothing) {
  auto log = std::make_shared<support::AnalysisLog>();
  auto created = processor::create_analyzer_pair(
      support::scripted_analysis(support::analysis_metadata(48000, 960, 480, 50, 1), log));
  ASSERT_TRUE(created.ok());
  auto pair = std::move(created).value();
  for (const bool variable : {false, true}) {
    ASSERT_TRUE(pair.collector->initialize(44100, 256, variable));
    std::vector<float> block(256);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::sin(0.01f * static_cast<float>(i));
    alloc_counter::arm();
    for (int n = 0; n < 200; ++n) {
      if (n % 60 == 7) pair.analyzer->reset();
      // Variable lengths stay within 1 to 256: n = 7 gives 259 % 256 + 1 = 4.
      const std::size_t length = variable ? 1 + static_cast<std::size_t>(n * 37) % 256 : 256;
      EXPECT_TRUE(pair.collector->buffer(std::span<const float>(block.data(), length)));
    }
    // An empty block is accepted only in variable mode; the counter is still armed, so the refusal
    // must not allocate either.
    EXPECT_EQ(pair.collector->buffer(std::span<const float>(block.data(), 0)).ok(), variable);
    EXPECT_EQ(alloc_counter::disarm(), 0u);
  }
}

}  // namespace
