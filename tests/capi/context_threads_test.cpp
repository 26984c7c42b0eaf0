// Context calls on other threads while the audio thread processes, through the C
// interface: level, bypass, resets, delay reads and energy-VAD settings.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "support/npy.h"
#include "zel.h"

namespace {

// One thread processes audio while two others work through contexts of the same processor. Their
// results are discarded, because what matters is that the calls can overlap with processing while
// each block still succeeds.
TEST(CapiThreads, ContextsWhileProcessing) {
  const std::string path = support::fixture_path("processor_models/passthrough_records.zelmodel");
  ZelModelHandle* model = nullptr;
  ASSERT_EQ(zel_model_create_from_file(&model, path.c_str()), ZelErrorCode_Success);
  ZelProcessorHandle* p = nullptr;
  ASSERT_EQ(zel_processor_create(&p, model, nullptr), ZelErrorCode_Success);
  zel_model_destroy(model);  // the processor keeps the model
  ASSERT_EQ(zel_processor_initialize(p, 48000, 480, false), ZelErrorCode_Success);
  ZelProcessorContextHandle* context = nullptr;
  ASSERT_EQ(zel_processor_context_create(&context, p), ZelErrorCode_Success);
  ZelEnergyVadContextHandle* energy = nullptr;
  ASSERT_EQ(zel_energy_vad_context_create(&energy, p), ZelErrorCode_Success);

  std::atomic<bool> done{false};
  std::thread control([&] {
    // The first parameter steps through 0, 0.25, 0.5, 0.75 and 1, the second alternates between 0
    // and 1, and each fifth turn also resets.
    for (int i = 0; !done.load(); ++i) {
      (void)zel_processor_context_set_parameter(context, 1, static_cast<float>(i % 5) / 4.0f);
      (void)zel_processor_context_set_parameter(context, 0, static_cast<float>(i % 2));
      if (i % 5 == 0) (void)zel_processor_context_reset(context);
      float level = 0.0f;
      size_t delay = 0;
      (void)zel_processor_context_get_parameter(context, 1, &level);
      (void)zel_processor_context_get_audio_delay(context, &delay);
    }
  });
  std::thread detector([&] {
    // The values run from 1 to 14 and from 0 to 0.49.
    for (int i = 0; !done.load(); ++i) {
      (void)zel_energy_vad_context_set_parameter(energy, 1, 1.0f + static_cast<float>(i % 14));
      (void)zel_energy_vad_context_set_parameter(energy, 2, 0.01f * static_cast<float>(i % 50));
      bool speech = false;
      (void)zel_energy_vad_context_is_speech_detected(energy, &speech);
      if (i % 7 == 0) (void)zel_energy_vad_context_reset(energy);
    }
  });
  std::vector<float> block(480);
  // 300 blocks of 480 samples at 48000 Hz are three seconds of audio. The phase uses b * 480 + k,
  // so the sine continues across blocks.
  for (int b = 0; b < 300; ++b) {
    for (std::size_t k = 0; k < block.size(); ++k)
      block[k] = 0.4f * std::sin(0.02f * static_cast<float>(b * 480 + k));
    // Deliberately not ASSERT_EQ: returning early would destroy threads that are still joinable,
    // which terminates the process.
    EXPECT_EQ(zel_processor_process(p, block.data(), block.size()), ZelErrorCode_Success);
  }
  // Set before the joins, as both loops run until they see it.
  done = true;
  control.join();
  detector.join();
  zel_processor_destroy(p);  // the contexts outlive the processor
  float level = -1.0f;
  EXPECT_EQ(zel_processor_context_get_parameter(context, 1, &level), ZelErrorCode_Success);
  zel_energy_vad_context_destroy(energy);
  zel_processor_context_destroy(context);
}

}  // namespace
