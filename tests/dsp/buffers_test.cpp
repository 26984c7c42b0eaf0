/*
 * Drives a sample ring and the delay line that keeps one inside it, checking results through
 * return values, fill counts and the samples that come out. The ring tests fix the contract the
 * delay depends on: preparing leaves a number of zeros in the ring, and a push or pop that can't
 * be met in full does what it can and returns false. The delay tests then pass blocks through in
 * place, where those initial zeros become the delay. Both types must be prepared before use, and a
 * refill returns them to their initial zeros.
 */
#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <random>
#include <vector>

#include "dsp/delay.h"
#include "dsp/ringbuffer_local.h"

namespace {

TEST(RingbufferLocal, FullRingOfFourRefusesAFifthValue) {
  dsp::RingbufferLocal ring;
  ring.prepare(4, 0);
  const float four[] = {1, 2, 3, 4};
  EXPECT_TRUE(ring.push(four));
  EXPECT_EQ(ring.occupied(), 4u);
  EXPECT_EQ(ring.free(), 0u);
  // The indices are not reduced to the capacity: a full ring of 4 shows a distance of 4, so it
  // can't be mistaken for an empty one.
  EXPECT_EQ(ring.write_index() - ring.read_index(), 4u);
  const float fifth[] = {5};
  EXPECT_FALSE(ring.push(fifth));
  float out[4];
  EXPECT_TRUE(ring.pop(out));
  EXPECT_EQ(std::vector<float>(out, out + 4), std::vector<float>({1, 2, 3, 4}));
  EXPECT_EQ(ring.occupied(), 0u);
}

// Of 5 places 2 hold zeros, so a push of four values stores 1, 2, 3, drops the 4 and returns
// false. The pop of 7 then delivers the 5 held samples and leaves the last two entries at their -1
// marker.
TEST(RingbufferLocal, PartialPushAndPopReportShortfall) {
  dsp::RingbufferLocal ring;
  ring.prepare(5, 2);
  const float three[] = {1, 2, 3, 4};
  EXPECT_FALSE(ring.push(three));  // room for 3 after the 2 zeros
  EXPECT_EQ(ring.occupied(), 5u);
  std::vector<float> out(7, -1.0f);
  EXPECT_FALSE(ring.pop(out));
  EXPECT_EQ(out, std::vector<float>({0, 0, 1, 2, 3, -1, -1}));
}

// Lengths reach capacity + 1, so both shortfalls occur even from an empty or a full ring.
// Prefilling capacity / 2 zeros keeps the latency below the capacity, which gives 0 for capacity
// 1.
TEST(RingbufferLocal, MatchesAQueueOverManyWraps) {
  std::mt19937 rng(3);
  for (std::size_t capacity : {1u, 2u, 7u, 64u}) {
    dsp::RingbufferLocal ring;
    ring.prepare(capacity, capacity / 2);
    std::deque<float> model(capacity / 2, 0.0f);
    float next = 1.0f;
    for (int step = 0; step < 2000; ++step) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(0, capacity + 1)(rng);
      if (rng() % 2 == 0) {
        std::vector<float> in(n);
        for (float& v : in) v = next++;
        // Decided before the model changes. The model never grows past the capacity, so the
        // unsigned subtraction can't wrap.
        const bool fits = n <= capacity - model.size();
        ASSERT_EQ(ring.push(in), fits);
        for (std::size_t i = 0; i < n && model.size() < capacity; ++i) model.push_back(in[i]);
      } else {
        std::vector<float> out(n, -1.0f);
        const bool enough = n <= model.size();
        ASSERT_EQ(ring.pop(out), enough);
        for (std::size_t i = 0; i < n && !model.empty(); ++i) {
          ASSERT_EQ(out[i], model.front());
          model.pop_front();
        }
      }
      ASSERT_EQ(ring.occupied(), model.size());
      // Both indices run over twice the capacity, 0 to 13 for a ring of 7, and must wrap there.
      ASSERT_LT(ring.read_index(), 2 * capacity);
      ASSERT_LT(ring.write_index(), 2 * capacity);
    }
  }
}

TEST(RingbufferLocal, RefillDiscardsAndRestoresTheLatencyZeros) {
  dsp::RingbufferLocal ring;
  ring.prepare(8, 3);
  const float values[] = {1, 2, 3, 4};
  ASSERT_TRUE(ring.push(values));
  ring.refill();
  EXPECT_EQ(ring.occupied(), 3u);
  std::vector<float> out(3, -1.0f);
  EXPECT_TRUE(ring.pop(out));
  EXPECT_EQ(out, std::vector<float>({0, 0, 0}));
}

TEST(RingbufferLocal, UnpreparedRingRefusesPushes) {
  dsp::RingbufferLocal ring;
  const float one[] = {1};
  EXPECT_FALSE(ring.push(one));
  // Even an empty push fails here, so false doesn't always mean that samples were dropped.
  EXPECT_FALSE(ring.push(std::span<const float>{}));
  float out[1];
  EXPECT_FALSE(ring.pop(out));
  EXPECT_EQ(ring.occupied(), 0u);
}

TEST(RingbufferLocal, PrepareAgainReplacesSizeAndContent) {
  dsp::RingbufferLocal ring;
  ring.prepare(4, 1);
  const float one[] = {7};
  ASSERT_TRUE(ring.push(one));
  ring.prepare(10, 6);
  EXPECT_EQ(ring.capacity(), 10u);
  EXPECT_EQ(ring.occupied(), 6u);
}

// Capacity 5 is the delay of 3 plus a block of 2, since a block goes in before the delayed one
// comes out. The blocks return as 0 0, then 0 1, then 2 3.
TEST(Delay, ThreeSamplesOverBlocksOfTwo) {
  dsp::Delay delay;
  delay.prepare(5, 3);
  std::vector<float> out;
  for (float start : {1.0f, 3.0f, 5.0f}) {
    float block[2] = {start, start + 1};
    delay.process(block);
    out.insert(out.end(), block, block + 2);
  }
  EXPECT_EQ(out, std::vector<float>({0, 0, 0, 1, 2, 3}));
}

TEST(Delay, ImpulseComesOutExactlyDelayedForAnyBlockSizes) {
  std::mt19937 rng(11);
  for (std::size_t d : {0u, 1u, 479u, 1500u}) {
    dsp::Delay delay;
    delay.prepare(d + 512, d);
    std::vector<float> out;
    std::size_t total = 0;
    // Running 2000 samples past the delay ensures that the impulse from position 100 has come out
    // at 100 + d.
    while (total < d + 2000) {
      std::vector<float> block(std::uniform_int_distribution<std::size_t>(0, 512)(rng), 0.0f);
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = (total + i == 100) ? 1.0f : 0.0f;
      delay.process(block);
      out.insert(out.end(), block.begin(), block.end());
      total += block.size();
    }
    for (std::size_t i = 0; i < out.size(); ++i)
      ASSERT_EQ(out[i], i == 100 + d ? 1.0f : 0.0f) << d << " at " << i;
    // Each call takes out as many samples as it puts in, so the fill stays at the delay whatever
    // the block sizes.
    EXPECT_EQ(delay.ring().occupied(), d);
  }
}

// The first block leaves 2 and 3 in the ring; without the refill they would come out ahead of the
// 4.
TEST(Delay, RefillRestartsFromSilence) {
  dsp::Delay delay;
  delay.prepare(8, 2);
  float block[3] = {1, 2, 3};
  delay.process(block);
  delay.refill();
  float next[3] = {4, 5, 6};
  delay.process(next);
  EXPECT_EQ(std::vector<float>(next, next + 3), std::vector<float>({0, 0, 4}));
}

}  // namespace
