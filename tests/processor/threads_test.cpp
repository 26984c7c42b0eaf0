// Context calls from other threads while the engine processes: parameters,
// resets and detector settings go through relaxed atomics only, so
// ThreadSanitizer must find no race.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fake_runners.h"
#include "processor/admitted.h"
#include "processor/contexts.h"
#include "processor/realtime_processor.h"

namespace {

TEST(ContextThreads, ParametersWhileProcessing) {
  processor::PipelineSpec spec;
  spec.kind = zelmodel::MetadataKind::Enhancement;
  spec.stft = processor::StftSettings{960, 960, 480, 48000, false};
  // The ASSERT checks sit before any thread starts, because a fatal failure returns from the test
  // at once.
  auto created = support::engine_of(spec, support::passthrough_runner(), std::nullopt);
  ASSERT_TRUE(created.ok());
  auto& p = *created;
  ASSERT_TRUE(p->initialize(48000, 480, false));
  // Both handles are taken up front, so the two threads work through them alone and only the test
  // thread calls process().
  auto context = p->context();
  auto energy = p->energy_vad_state();
  std::atomic<bool> done{false};

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; !done.load(); ++i) {
      // Cycles through 0.0 to 1.0 in steps of 0.1: i = 10 gives 1.0, i = 11 starts again at 0.0.
      EXPECT_TRUE(processor::set_processor_parameter(*context, 1, static_cast<float>(i % 11) / 10.0f).ok());
      EXPECT_TRUE(processor::set_processor_parameter(*context, 0, static_cast<float>(i % 2)).ok());
      if (i % 7 == 0) context->reset_request.store(true, std::memory_order_relaxed);
      (void)processor::get_processor_parameter(*context, 1);
      (void)context->audio_delay.load(std::memory_order_relaxed);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !done.load(); ++i) {
      energy->active.store(true, std::memory_order_relaxed);
      // Runs from 1 to 14, while parameter 0 below sweeps 0.00 to 0.99; each set must succeed.
      EXPECT_TRUE(processor::set_energy_vad_parameter(*energy, 1, 1.0f + static_cast<float>(i % 14)).ok());
      EXPECT_TRUE(processor::set_energy_vad_parameter(*energy, 0, 0.01f * static_cast<float>(i % 100)).ok());
      energy->reset_request.store(true, std::memory_order_relaxed);
      (void)energy->decision.load(std::memory_order_relaxed);
    }
  });

  std::vector<float> block(480);
  // 400 blocks of 480 samples at 48 kHz, 10 ms each, make 4 s of audio.
  for (int i = 0; i < 400; ++i) {
    // Refilled each round, so the input never depends on what process() left in the block; i
    // shifts the pattern, which peaks near 0.277.
    for (std::size_t k = 0; k < block.size(); ++k)
      block[k] = 0.3f * static_cast<float>((k * 7 + i) % 13) / 13.0f;
    // EXPECT, not ASSERT: returning here would destroy joinable threads and terminate the program.
    EXPECT_TRUE(p->process(block));
  }
  // Must precede the joins, since both loops end only on this flag.
  done = true;
  for (auto& t : threads) t.join();
}

}  // namespace
