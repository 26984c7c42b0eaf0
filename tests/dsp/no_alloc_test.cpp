// After preparation, nothing of the signal chain allocates or frees per hop.
#include <gtest/gtest.h>

#include <complex>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "dsp/block_adapter.h"
#include "dsp/delay.h"
#include "dsp/real_fft.h"
#include "dsp/ring.h"
#include "dsp/ringbuffer_local.h"
#include "dsp/virtual_rate_stft.h"
#include "support/alloc_counter.h"

namespace {

using cf = std::complex<float>;

// Keeps the compiler from removing an allocation whose result is unused.
void escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

// Guards the zero expectations below against a counter that never counts. One new/delete pair and
// one malloc/free pair must each add at least two; the bound is a lower one, which leaves room for
// an operator new that itself calls malloc.
TEST(AllocationCounter, SeesNewAndMalloc) {
  alloc_counter::arm();
  auto* p = new int(3);
  escape(p);
  delete p;
  EXPECT_GE(alloc_counter::disarm(), 2u);
  alloc_counter::arm();
  void* q = std::malloc(16);
  escape(q);
  std::free(q);
  EXPECT_GE(alloc_counter::disarm(), 2u);
}

TEST(NoAllocation, FftPlansRunWithoutAllocating) {
  // The lengths cover the one-point transform, even sizes and odd ones; 3833 is prime, so it
  // cannot be split into smaller factors.
  for (std::size_t n : {1u, 320u, 441u, 882u, 960u, 1411u, 3833u, 3840u}) {
    const dsp::RealFft plan(n);
    std::vector<float> x(n, 0.5f);
    std::vector<cf> spectrum(plan.bins()), scratch(plan.scratch_len());
    // The plan and its buffers exist before the counter is armed, so only forward() and inverse()
    // are counted.
    alloc_counter::arm();
    plan.forward(x, spectrum, scratch);
    plan.inverse(spectrum, x, scratch);
    EXPECT_EQ(alloc_counter::disarm(), 0u) << n;
  }
}

TEST(NoAllocation, StftHopsAtEveryRate) {
  for (std::uint32_t rate : {8000u, 11025u, 16000u, 22050u, 44100u, 48000u, 96000u, 192000u}) {
    for (const dsp::StftShape& shape :
         {dsp::StftShape{960, 960, 480, 0, false}, dsp::StftShape{320, 320, 160, 0, true}}) {
      // Each shape is paired with the rate that makes its frame 20 ms long: 960 / 48000 and 320 /
      // 16000.
      const std::uint32_t model_rate = shape.fft_size == 960 ? 48000 : 16000;
      dsp::VirtualRateStft stft(shape, rate, model_rate);
      std::vector<float> hop(stft.hop_size(), 0.25f);
      std::vector<cf> spectrum(stft.model_bins());
      alloc_counter::arm();
      for (int i = 0; i < 3; ++i) {
        stft.forward(hop, spectrum);
        stft.inverse(spectrum, hop);
      }
      stft.reset();
      EXPECT_EQ(alloc_counter::disarm(), 0u) << rate;
    }
  }
}

TEST(NoAllocation, AdapterRingsAndDelay) {
  dsp::BlockAdapter adapter;
  ASSERT_TRUE(adapter.prepare(256, 480, false, dsp::AdapterOutput::Blocks));
  dsp::BlockAdapter consumer;
  ASSERT_TRUE(consumer.prepare(256, 480, true, dsp::AdapterOutput::None));
  dsp::Delay delay;
  delay.prepare(3 * 480 + adapter.latency() + 100, 100);
  std::vector<float> block(256, 1.0f);
  const std::vector<float> ones(256, 1.0f);
  float sum = 0.0f;
  alloc_counter::arm();
  for (int call = 0; call < 10; ++call) {
    (void)adapter.process(block, [&](std::span<float> hop) { delay.process(hop); });
    (void)consumer.consume(std::span<const float>(ones).first(100 + call),
                           [&](std::span<const float> hop) { sum += hop[0]; });
  }
  // A refused length as well.
  (void)adapter.process(std::span<float>(block).first(255), [](std::span<float>) {});
  // Restarting belongs to the running phase too, so these calls have to manage with the memory
  // taken in prepare().
  adapter.reset();
  consumer.reset();
  delay.refill();
  EXPECT_EQ(alloc_counter::disarm(), 0u);
  // The consumer was fed 100 + 101 + ... + 109 = 1045 samples, enough for two hops of 480. A
  // positive sum proves that its callback ran, so the zero count does not come from an idle
  // adapter.
  EXPECT_GT(sum, 0.0f);
}

TEST(NoAllocation, RingPushPublishClear) {
  auto [ring, reader] = dsp::Ring<cf>::create(961 * 4);
  std::vector<cf> frame(961, cf(1.0f, 2.0f));
  alloc_counter::arm();
  // Six frames go into room for four, so the last two pushes overwrite the oldest values and that
  // path is counted as well.
  for (int i = 0; i < 6; ++i) {
    ring.push(frame);
    ring.publish();
    (void)reader.read_latest();
  }
  ring.clear();
  EXPECT_EQ(alloc_counter::disarm(), 0u);
}

}  // namespace
