#include "dsp/block_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "support/refusal.h"

namespace {

constexpr std::size_t kLimit = dsp::kMaxAdapterRingSamples;

struct Shape {
  std::size_t block, hop;
  bool variable;
};

// Block sizes below, at and above the hop, multiples and not.
constexpr Shape kShapes[] = {
    {256, 480, false}, {1024, 480, false}, {480, 480, false}, {960, 480, false}, {441, 160, false},
    {1, 7, false},     {7, 1, false},      {512, 480, true},  {100, 7, true},    {3, 64, true},
};

std::string describe(const Shape& s) {
  return std::to_string(s.block) + "/" + std::to_string(s.hop) + (s.variable ? " variable" : " fixed");
}

// A random length the adapter accepts: the block itself, or any length up to it for variable blocks.
std::size_t next_length(const Shape& s, std::mt19937& rng) {
  return s.variable ? std::uniform_int_distribution<std::size_t>(0, s.block)(rng) : s.block;
}

TEST(BlockAdapter, LatencyTable) {
  struct Case {
    std::size_t block, hop;
    bool variable;
    std::size_t latency;
  };
  const Case cases[] = {
      {480, 480, false, 0},  {256, 480, false, 448}, {1024, 480, false, 448}, {960, 480, false, 0},
      {480, 480, true, 479}, {1, 480, true, 479},    {441, 220, false, 219},  {1, 1, false, 0},
  };
  for (const Case& c : cases) {
    for (const auto output : {dsp::AdapterOutput::Blocks, dsp::AdapterOutput::None}) {
      dsp::BlockAdapter adapter;
      ASSERT_TRUE(adapter.prepare(c.block, c.hop, c.variable, output));
      EXPECT_EQ(adapter.latency(), c.latency) << c.block << "/" << c.hop << " " << c.variable;
      EXPECT_EQ(adapter.ring_capacity(), c.block + c.latency);
      EXPECT_EQ(adapter.pending(), 0u);
      EXPECT_EQ(adapter.hop_size(), c.hop);
      EXPECT_EQ(adapter.block_size(), c.block);
      EXPECT_EQ(adapter.variable(), c.variable);
    }
  }
}

// The closed form equals its definition: the largest remainder of k * block modulo hop.
TEST(BlockAdapter, FixedLatencyIsTheLargestRemainder) {
  for (std::size_t block = 1; block <= 64; ++block) {
    for (std::size_t hop = 1; hop <= 64; ++hop) {
      const std::size_t periods = std::lcm(block, hop) / block;
      std::size_t largest = 0;
      for (std::size_t k = 1; k < periods; ++k) largest = std::max(largest, k * block % hop);
      ASSERT_EQ(dsp::adapter_latency(block, hop, false), largest) << block << "/" << hop;
    }
  }
}

// Sizes no adapter can hold are refused with a reason, before anything is allocated (a ring of
// 2^61 floats and more once escaped as an exception); a refusal changes nothing.
TEST(BlockAdapter, RefusedSizesChangeNothing) {
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::size_t block, hop;
    bool variable;
    dsp::AdapterError error;
  };
  const Case cases[] = {
      {0, 480, false, dsp::AdapterError::BlockSizeZero},
      {0, 480, true, dsp::AdapterError::BlockSizeZero},
      {256, 0, false, dsp::AdapterError::HopZero},
      {256, 0, true, dsp::AdapterError::HopZero},
      {0, 0, false, dsp::AdapterError::BlockSizeZero},
      // One sample beyond the limit, through the block or through the latency.
      {kLimit + 1, 1, false, dsp::AdapterError::SizeOverflow},
      {kLimit - 478, 480, true, dsp::AdapterError::SizeOverflow},
      {kLimit, 480, false, dsp::AdapterError::SizeOverflow},
      {std::size_t{1} << 61, 480, false, dsp::AdapterError::SizeOverflow},
      {std::size_t{1} << 63, 480, true, dsp::AdapterError::SizeOverflow},
      // block + latency wraps around.
      {max - 16, 480, true, dsp::AdapterError::SizeOverflow},
      {max, 480, false, dsp::AdapterError::SizeOverflow},
      {max, max, true, dsp::AdapterError::SizeOverflow},
  };
  dsp::BlockAdapter adapter;
  ASSERT_TRUE(adapter.prepare(256, 480, false, dsp::AdapterOutput::Blocks));
  std::vector<float> block(256);
  std::iota(block.begin(), block.end(), 1.0f);
  ASSERT_TRUE(adapter.process(block, [](std::span<float>) {}));
  for (const Case& c : cases) {
    const auto planned = dsp::plan_adapter(c.block, c.hop, c.variable);
    ASSERT_FALSE(planned.ok()) << c.block << "/" << c.hop;
    EXPECT_EQ(planned.error(), c.error) << c.block << "/" << c.hop;
    for (const auto output : {dsp::AdapterOutput::Blocks, dsp::AdapterOutput::None}) {
      EXPECT_EQ(support::refusal(adapter.prepare(c.block, c.hop, c.variable, output)), c.error)
          << c.block << "/" << c.hop;
    }
  }
  EXPECT_EQ(adapter.block_size(), 256u);
  EXPECT_EQ(adapter.hop_size(), 480u);
  EXPECT_EQ(adapter.latency(), 448u);
  EXPECT_EQ(adapter.ring_capacity(), 256u + 448u);
  EXPECT_EQ(adapter.pending(), 256u);
  // The content survived as well: the second block completes the first hop, which is the first
  // block followed by the start of the second.
  std::iota(block.begin(), block.end(), 1.0f);
  std::vector<float> seen;
  ASSERT_TRUE(adapter.process(block, [&](std::span<float> hop) { seen.assign(hop.begin(), hop.end()); }));
  ASSERT_EQ(seen.size(), 480u);
  EXPECT_EQ(seen[0], 1.0f);
  EXPECT_EQ(seen[256], 1.0f);
}

// Exactly at the limit the sizes are planned (and only planned: allocating 2^40 floats is up to
// the machine).
TEST(BlockAdapter, PlanAtTheLimit) {
  const auto fixed = dsp::plan_adapter(kLimit, 32, false);
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(fixed->latency, 0u);
  EXPECT_EQ(fixed->ring_capacity, kLimit);
  const auto variable = dsp::plan_adapter(kLimit - 479, 480, true);
  ASSERT_TRUE(variable.ok());
  EXPECT_EQ(variable->latency, 479u);
  EXPECT_EQ(variable->ring_capacity, kLimit);
}

// An impulse at every position of a few hundred samples comes out exactly latency() later.
TEST(BlockAdapter, ImpulseMeasuresTheLatency) {
  for (const Shape& s : kShapes) {
    for (std::size_t at = 0; at < 300; at += 13) {
      dsp::BlockAdapter adapter;
      ASSERT_TRUE(adapter.prepare(s.block, s.hop, s.variable, dsp::AdapterOutput::Blocks));
      std::mt19937 rng(static_cast<unsigned>(at + s.block));
      std::size_t position = 0;
      std::optional<std::size_t> found;
      while (position < at + adapter.latency() + 4 * (s.block + s.hop)) {
        std::vector<float> block(next_length(s, rng), 0.0f);
        if (at >= position && at < position + block.size()) block[at - position] = 1.0f;
        ASSERT_TRUE(adapter.process(block, [](std::span<float>) {}));
        for (std::size_t i = 0; i < block.size(); ++i) {
          if (block[i] == 0.0f) continue;
          ASSERT_FALSE(found.has_value()) << describe(s);
          found = position + i;
        }
        position += block.size();
      }
      ASSERT_TRUE(found.has_value()) << describe(s) << " impulse at " << at;
      EXPECT_EQ(*found - at, adapter.latency()) << describe(s) << " impulse at " << at;
    }
  }
}

// With a hop that changes its samples, the output is the changed input delayed by exactly the
// latency, over many calls; every hop is whole and the output ring never runs dry.
TEST(BlockAdapter, ProcessReturnsTheChangedHopsAfterTheLatency) {
  for (const Shape& s : kShapes) {
    dsp::BlockAdapter adapter;
    ASSERT_TRUE(adapter.prepare(s.block, s.hop, s.variable, dsp::AdapterOutput::Blocks));
    const std::size_t latency = adapter.latency();
    std::mt19937 rng(static_cast<unsigned>(s.block * 31 + s.hop));
    std::vector<float> all_in, all_out;
    float next = 1.0f;
    std::size_t hops = 0;
    for (int call = 0; call < 200; ++call) {
      std::vector<float> block(next_length(s, rng));
      for (float& v : block) v = next++;
      all_in.insert(all_in.end(), block.begin(), block.end());
      ASSERT_TRUE(adapter.process(block,
                                  [&](std::span<float> hop) {
                                    ASSERT_EQ(hop.size(), s.hop);
                                    ++hops;
                                    for (float& v : hop) v = -v;
                                  }))
          << describe(s) << " call " << call;
      all_out.insert(all_out.end(), block.begin(), block.end());
      ASSERT_EQ(hops, all_in.size() / s.hop) << describe(s);
      ASSERT_EQ(adapter.pending(), all_in.size() % s.hop) << describe(s);
    }
    for (std::size_t i = 0; i < all_out.size(); ++i) {
      const float want = i >= latency ? -all_in[i - latency] : 0.0f;
      ASSERT_EQ(all_out[i], want) << describe(s) << " at " << i;
    }
  }
}

// Out of place, the output is what the in-place call writes, and the input is only read; an
// output of another length than the input is refused and left alone.
TEST(BlockAdapter, ProcessIntoASeparateOutputMatchesInPlace) {
  for (const Shape& s : kShapes) {
    dsp::BlockAdapter in_place, apart;
    ASSERT_TRUE(in_place.prepare(s.block, s.hop, s.variable, dsp::AdapterOutput::Blocks));
    ASSERT_TRUE(apart.prepare(s.block, s.hop, s.variable, dsp::AdapterOutput::Blocks));
    const auto twice = [](std::span<float> hop) {
      for (float& v : hop) v *= 2.0f;
    };
    std::mt19937 rng(static_cast<unsigned>(s.block + s.hop));
    float next = 1.0f;
    for (int call = 0; call < 50; ++call) {
      std::vector<float> block(next_length(s, rng));
      for (float& v : block) v = next++;
      const std::vector<float> input = block;
      std::vector<float> output(block.size(), -1.0f);
      ASSERT_TRUE(in_place.process(block, twice));
      ASSERT_TRUE(apart.process(input, output, twice));
      ASSERT_EQ(output, block) << describe(s) << " call " << call;
    }
    std::vector<float> input(s.block, 1.0f), longer(s.block + 1, 3.0f);
    const std::size_t pending = apart.pending();
    EXPECT_FALSE(apart.process(input, longer, twice));
    EXPECT_EQ(apart.pending(), pending);
    EXPECT_TRUE(std::all_of(longer.begin(), longer.end(), [](float v) { return v == 3.0f; }));
  }
}

// A consuming adapter hands over the input stream in hops, in order, as soon as each is whole.
TEST(BlockAdapter, ConsumeHandsOverWholeHopsInOrder) {
  for (const Shape& s : kShapes) {
    dsp::BlockAdapter adapter;
    ASSERT_TRUE(adapter.prepare(s.block, s.hop, s.variable, dsp::AdapterOutput::None));
    std::mt19937 rng(static_cast<unsigned>(s.block + 7 * s.hop));
    std::vector<float> all_in, all_hops;
    float next = 1.0f;
    for (int call = 0; call < 200; ++call) {
      std::vector<float> block(next_length(s, rng));
      for (float& v : block) v = next++;
      all_in.insert(all_in.end(), block.begin(), block.end());
      const std::vector<float> sent = block;
      ASSERT_TRUE(adapter.consume(block, [&](std::span<const float> hop) {
        ASSERT_EQ(hop.size(), s.hop);
        all_hops.insert(all_hops.end(), hop.begin(), hop.end());
      }));
      ASSERT_EQ(block, sent) << "the caller's block is not touched";
      ASSERT_EQ(all_hops.size(), all_in.size() / s.hop * s.hop) << describe(s) << " call " << call;
      ASSERT_EQ(adapter.pending(), all_in.size() % s.hop) << describe(s);
    }
    ASSERT_TRUE(std::equal(all_hops.begin(), all_hops.end(), all_in.begin())) << describe(s);
  }
}

// A block of a length the adapter was not prepared for is refused: no hop runs, the caller's
// samples are left as they came and the stream goes on as if the call had not been made.
TEST(BlockAdapter, RefusedLengthsLeaveTheStreamAlone) {
  struct Case {
    bool variable;
    std::size_t length;
    bool accepted;
  };
  const Case cases[] = {
      {false, 48, true}, {false, 47, false}, {false, 49, false}, {false, 0, false},   {true, 48, true},
      {true, 1, true},   {true, 0, true},    {true, 49, false},  {true, 4800, false},
  };
  for (const Case& c : cases) {
    for (const auto output : {dsp::AdapterOutput::Blocks, dsp::AdapterOutput::None}) {
      dsp::BlockAdapter adapter;
      ASSERT_TRUE(adapter.prepare(48, 20, c.variable, output));
      EXPECT_EQ(adapter.accepts(c.length), c.accepted) << c.variable << " " << c.length;
      std::vector<float> first(48, 1.0f);
      if (output == dsp::AdapterOutput::Blocks) {
        ASSERT_TRUE(adapter.process(first, [](std::span<float>) {}));
      } else {
        ASSERT_TRUE(adapter.consume(first, [](std::span<const float>) {}));
      }
      const std::size_t pending = adapter.pending();
      std::vector<float> block(c.length, 2.0f);
      std::size_t hops = 0;
      bool ok = false;
      if (output == dsp::AdapterOutput::Blocks) {
        ok = adapter.process(block, [&](std::span<float>) { ++hops; });
      } else {
        ok = adapter.consume(block, [&](std::span<const float>) { ++hops; });
      }
      EXPECT_EQ(ok, c.accepted) << c.variable << " " << c.length;
      if (c.accepted) continue;
      EXPECT_EQ(hops, 0u);
      EXPECT_EQ(adapter.pending(), pending);
      EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float v) { return v == 2.0f; }));
    }
  }
}

TEST(BlockAdapter, UnpreparedAdapterRefusesEveryBlock) {
  dsp::BlockAdapter adapter;
  std::vector<float> block(16, 1.0f);
  std::size_t hops = 0;
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{16}}) {
    EXPECT_FALSE(adapter.accepts(n));
    EXPECT_FALSE(adapter.process(std::span<float>(block.data(), n), [&](std::span<float>) { ++hops; }));
    EXPECT_FALSE(
        adapter.consume(std::span<const float>(block.data(), n), [&](std::span<const float>) { ++hops; }));
  }
  EXPECT_EQ(hops, 0u);
  adapter.reset();
  EXPECT_EQ(adapter.pending(), 0u);
}

// A reset drops what the rings hold: the output starts again with the latency's zeros, followed
// by the input given after the reset.
TEST(BlockAdapter, ResetRestartsFromTheLatencyZeros) {
  for (const Shape& s : kShapes) {
    dsp::BlockAdapter adapter;
    ASSERT_TRUE(adapter.prepare(s.block, s.hop, s.variable, dsp::AdapterOutput::Blocks));
    std::vector<float> block(s.block, 5.0f);
    for (int call = 0; call < 3; ++call) ASSERT_TRUE(adapter.process(block, [](std::span<float>) {}));
    adapter.reset();
    EXPECT_EQ(adapter.pending(), 0u);
    std::vector<float> all_in, all_out;
    float next = 1.0f;
    for (int call = 0; call < 20; ++call) {
      std::vector<float> fresh(s.block);
      for (float& v : fresh) v = next++;
      all_in.insert(all_in.end(), fresh.begin(), fresh.end());
      ASSERT_TRUE(adapter.process(fresh, [](std::span<float>) {}));
      all_out.insert(all_out.end(), fresh.begin(), fresh.end());
    }
    for (std::size_t i = 0; i < all_out.size(); ++i) {
      const float want = i >= adapter.latency() ? all_in[i - adapter.latency()] : 0.0f;
      ASSERT_EQ(all_out[i], want) << describe(s) << " at " << i;
    }
  }
}

// Preparing again replaces sizes and content; a consuming adapter has no output ring to return
// blocks through.
TEST(BlockAdapter, PrepareAgainReplacesEverything) {
  dsp::BlockAdapter adapter;
  ASSERT_TRUE(adapter.prepare(256, 480, false, dsp::AdapterOutput::Blocks));
  std::vector<float> block(256, 3.0f);
  ASSERT_TRUE(adapter.process(block, [](std::span<float>) {}));
  ASSERT_TRUE(adapter.prepare(100, 7, true, dsp::AdapterOutput::None));
  EXPECT_EQ(adapter.pending(), 0u);
  EXPECT_EQ(adapter.latency(), 6u);
  std::vector<float> small(7, 1.0f);
  EXPECT_FALSE(adapter.process(small, [](std::span<float>) {}));
  ASSERT_TRUE(adapter.prepare(7, 7, false, dsp::AdapterOutput::Blocks));
  EXPECT_TRUE(adapter.process(small, [](std::span<float>) {}));
  EXPECT_EQ(small, std::vector<float>(7, 1.0f));
}

}  // namespace
