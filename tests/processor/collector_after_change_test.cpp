// After the analyzer's reset or a new initialisation of the collector, every analysis scores what
// a fresh pair scores when fed the same blocks from there on: the snapshot the runner is handed,
// compared bit for bit after every block. The audio before the change leaves part of a hop in the
// collector's block adapter (blocks are not a multiple of the hop), and the runner also scores
// the snapshot right after the change, before the collector's next block.

#include <gtest/gtest.h>

#include <bit>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "analyzer_test_runner.h"
#include "processor/analyzer_pair.h"

namespace {

constexpr std::uint32_t kModelRate = 16000;
constexpr std::size_t kFft = 64;
constexpr std::size_t kHop = 32;
constexpr std::size_t kFrames = 6;
constexpr std::size_t kBlock = 50;  // not a multiple of the hop

struct Pair {
  std::shared_ptr<support::AnalysisLog> log = std::make_shared<support::AnalysisLog>();
  processor::AnalyzerPair halves;
};

std::unique_ptr<Pair> make_pair() {
  auto p = std::make_unique<Pair>();
  auto created = processor::create_analyzer_pair(
      support::scripted_analysis(support::analysis_metadata(kModelRate, kFft, kHop, kFrames, 1), p->log));
  EXPECT_TRUE(created.ok());
  if (created) p->halves = std::move(created).value();
  return p;
}

// The snapshot the runner scored last, after one analysis.
std::vector<std::complex<float>> scored(Pair& p) {
  EXPECT_TRUE(p.halves.analyzer->analyze().ok());
  std::lock_guard<std::mutex> lock(p.log->mutex);
  return p.log->last_input;
}

bool same_bits(const std::vector<std::complex<float>>& a, const std::vector<std::complex<float>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

struct Change {
  const char* name;
  std::uint32_t rate_before;  // the used pair's rate before the change
  std::function<void(Pair&, bool variable)> apply;
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

void analyzer_reset(Pair& p, bool) { p.halves.analyzer->reset(); }

void reinitialize(Pair& p, bool variable) {
  ASSERT_TRUE(p.halves.collector->initialize(kModelRate, kBlock, variable));
}

const Change kChanges[] = {
    {"analyzer_reset", kModelRate, analyzer_reset},
    {"collector_reinitialized", kModelRate, reinitialize},
    {"collector_reinitialized_from_another_rate", 44100, reinitialize},
};

class CollectorAfterChange : public testing::TestWithParam<std::tuple<Change, bool>> {};

TEST_P(CollectorAfterChange, AnalysesMatchAFreshPair) {
  const auto& [change, variable] = GetParam();
  auto used = make_pair();
  auto fresh = make_pair();
  ASSERT_TRUE(used->halves.collector->initialize(change.rate_before, kBlock, variable));
  ASSERT_TRUE(fresh->halves.collector->initialize(kModelRate, kBlock, variable));

  std::mt19937 rng(5);
  std::uniform_real_distribution<float> loud(-0.5f, 0.5f);
  std::uniform_int_distribution<std::size_t> size(1, kBlock);
  // Part of a hop stays behind in the adapter (41 blocks of 50 at 16 kHz: 2050 mod 32 = 2 samples).
  const std::size_t hop_before = change.rate_before * kHop / kModelRate;
  std::size_t total = 0;
  for (int b = 0; b < 41 || total % hop_before == 0; ++b) {
    std::vector<float> block(variable ? size(rng) : kBlock);
    for (float& v : block) v = loud(rng);
    ASSERT_TRUE(used->halves.collector->buffer(block));
    total += block.size();
  }

  change.apply(*used, variable);
  change.apply(*fresh, variable);
  EXPECT_TRUE(same_bits(scored(*used), scored(*fresh))) << "before the next block";

  for (int b = 0; b < 40; ++b) {
    std::vector<float> block(variable ? size(rng) : kBlock);
    // Loud, then silence: the noise floor's sequence shows as well.
    for (float& v : block) v = b < 25 ? loud(rng) : 0.0f;
    ASSERT_TRUE(used->halves.collector->buffer(block));
    ASSERT_TRUE(fresh->halves.collector->buffer(block));
    const auto expected = scored(*fresh);
    ASSERT_TRUE(same_bits(scored(*used), expected)) << "after block " << b;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CollectorAfterChange,
                         testing::Combine(testing::ValuesIn(kChanges), testing::Bool()),
                         [](const auto& param_info) {
                           return std::string(std::get<0>(param_info.param).name) +
                                  (std::get<1>(param_info.param) ? "_variable" : "_fixed");
                         });

}  // namespace
