// The VAD, VAD-context and energy-VAD-context C functions over engines with a
// scripted VAD runner (no trained VAD network is needed to drive them). The
// C sources are compiled into this test, so its handles can be built by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "capi/engine_handles.h"
#include "processor/admitted.h"
#include "processor/fake_runners.h"
#include "telemetry/session.h"
#include "zel.h"

namespace {

std::unique_ptr<processor::RealtimeProcessor> vad_engine(std::vector<float> script,
                                                         bool with_session = false) {
  processor::PipelineSpec spec;
  spec.kind = zelmodel::MetadataKind::Vad;
  spec.stft = processor::StftSettings{512, 512, 256, 16000, false};
  spec.vad = processor::VadSettings{0.5f, 0.0f, 0.0f};
  std::optional<telemetry::TelemetrySession> session;
  if (with_session) {
    auto created = telemetry::create_telemetry_session("vad", telemetry::OpenTelemetryConfig{});
    session.emplace(std::move(created).value());
  }
  return support::engine_of(spec, support::scripted_vad_runner(std::move(script)), std::move(session))
      .value();
}

std::unique_ptr<processor::RealtimeProcessor> enhancement_engine() {
  processor::PipelineSpec spec;
  spec.kind = zelmodel::MetadataKind::Enhancement;
  spec.stft = processor::StftSettings{960, 960, 480, 48000, false};
  return support::engine_of(spec, support::passthrough_runner(), std::nullopt).value();
}

TEST(CapiVad, ProcessChecksAndLeavesAudioAlone) {
  auto* vad = new ZelVadHandle{nullptr, vad_engine({0.9f, 0.2f})};
  std::vector<float> audio(256, 0.125f);
  EXPECT_EQ(zel_vad_process(nullptr, audio.data(), 256), ZelErrorCode_NullPointer);
  EXPECT_EQ(zel_vad_process(vad, nullptr, 256), ZelErrorCode_NullPointer);
  EXPECT_EQ(zel_vad_process(vad, audio.data(), 256), ZelErrorCode_NotInitialized);
  EXPECT_EQ(zel_vad_initialize(nullptr, 16000, 256, false), ZelErrorCode_NullPointer);
  EXPECT_EQ(zel_vad_initialize(vad, 200000, 256, false), ZelErrorCode_AudioConfigUnsupported);
  EXPECT_EQ(zel_vad_process(vad, audio.data(), 256), ZelErrorCode_NotInitialized);
  ASSERT_EQ(zel_vad_initialize(vad, 16000, 256, false), ZelErrorCode_Success);

  ZelVadContextHandle* context = nullptr;
  ASSERT_EQ(zel_vad_context_create(&context, vad), ZelErrorCode_Success);
  bool speech = true;
  ASSERT_EQ(zel_vad_context_is_speech_detected(context, &speech), ZelErrorCode_Success);
  EXPECT_FALSE(speech);

  // One frame too many: refused before the engine runs, audio untouched.
  std::vector<float> long_block(257, 0.125f);
  EXPECT_EQ(zel_vad_process(vad, long_block.data(), long_block.size()), ZelErrorCode_AudioConfigMismatch);
  for (float v : long_block) ASSERT_EQ(v, 0.125f);
  float probability = -1.0f;
  ASSERT_EQ(zel_vad_context_get_raw_vad_probability(context, &probability), ZelErrorCode_Success);
  EXPECT_EQ(probability, 0.0f);
  // One frame short in fixed mode: 5 from the engine, which never writes the caller's block.
  EXPECT_EQ(zel_vad_process(vad, audio.data(), 255), ZelErrorCode_AudioConfigMismatch);
  for (float v : audio) ASSERT_EQ(v, 0.125f);

  ASSERT_EQ(zel_vad_process(vad, audio.data(), audio.size()), ZelErrorCode_Success);
  for (float v : audio) ASSERT_EQ(v, 0.125f);
  ASSERT_EQ(zel_vad_context_is_speech_detected(context, &speech), ZelErrorCode_Success);
  EXPECT_TRUE(speech);
  ASSERT_EQ(zel_vad_context_get_raw_vad_probability(context, &probability), ZelErrorCode_Success);
  EXPECT_EQ(probability, 0.9f);

  // Reset: decision and probability read cleared at once.
  EXPECT_EQ(zel_vad_context_reset(context), ZelErrorCode_Success);
  ASSERT_EQ(zel_vad_context_is_speech_detected(context, &speech), ZelErrorCode_Success);
  EXPECT_FALSE(speech);
  ASSERT_EQ(zel_vad_context_get_raw_vad_probability(context, &probability), ZelErrorCode_Success);
  EXPECT_EQ(probability, 0.0f);

  size_t delay = 0;
  ASSERT_EQ(zel_vad_context_get_prediction_delay(context, &delay), ZelErrorCode_Success);
  EXPECT_EQ(delay, 256u);  // L 0, t - h 256

  // The context outlives the VAD.
  zel_vad_destroy(vad);
  EXPECT_EQ(zel_vad_context_set_parameter(context, 1, 1.0f), ZelErrorCode_Success);
  EXPECT_EQ(zel_vad_context_set_parameter(context, 1, 1.01f), ZelErrorCode_ParameterOutOfRange);
  // The maximum hold: 600 frames of 256 samples at 16000 Hz, halved, is 4.8 s.
  EXPECT_EQ(zel_vad_context_set_parameter(context, 0, 4.8f), ZelErrorCode_Success);
  EXPECT_EQ(zel_vad_context_set_parameter(context, 0, 4.81f), ZelErrorCode_ParameterOutOfRange);
  float value = 42.0f;
  EXPECT_EQ(zel_vad_context_get_parameter(context, 3, &value), ZelErrorCode_ParameterOutOfRange);
  EXPECT_EQ(value, 42.0f);  // a refused read leaves the out-pointer alone
  EXPECT_EQ(zel_vad_context_get_parameter(context, 1, &value), ZelErrorCode_Success);
  EXPECT_EQ(value, 1.0f);
  EXPECT_EQ(zel_vad_context_get_parameter(context, 1, nullptr), ZelErrorCode_NullPointer);
  zel_vad_context_destroy(context);
  zel_vad_context_destroy(nullptr);
  zel_vad_destroy(nullptr);
}

TEST(CapiVad, ContextKindsAndSessionEnd) {
  // A VAD handle whose engine has no model detector, and a processor without an energy VAD.
  auto* odd_vad = new ZelVadHandle{nullptr, enhancement_engine()};
  ZelVadContextHandle* context = nullptr;
  EXPECT_EQ(zel_vad_context_create(&context, odd_vad), ZelErrorCode_Internal);
  EXPECT_EQ(zel_vad_context_create(nullptr, odd_vad), ZelErrorCode_NullPointer);
  zel_vad_destroy(odd_vad);
  auto* vad_processor = new ZelProcessorHandle{nullptr, vad_engine({0.5f})};
  ZelEnergyVadContextHandle* energy = nullptr;
  EXPECT_EQ(zel_energy_vad_context_create(&energy, vad_processor), ZelErrorCode_ModelTypeUnsupported);
  EXPECT_EQ(energy, nullptr);
  zel_processor_destroy(vad_processor);

  auto* vad = new ZelVadHandle{nullptr, vad_engine({0.9f}, true)};
  ASSERT_EQ(zel_vad_initialize(vad, 16000, 256, true), ZelErrorCode_Success);
  std::vector<float> audio(100, 0.5f);
  ASSERT_EQ(zel_vad_process(vad, audio.data(), audio.size()),
            ZelErrorCode_Success);  // variable: fewer is fine
  EXPECT_EQ(zel_vad_terminate_session(vad), ZelErrorCode_Success);
  EXPECT_EQ(zel_vad_terminate_session(vad), ZelErrorCode_Success);
  EXPECT_EQ(zel_vad_terminate_session(nullptr), ZelErrorCode_NullPointer);
  ZelErrorCode status = ZelErrorCode_Success;
  for (int i = 0; i < 10000 && status == ZelErrorCode_Success; ++i) {
    status = zel_vad_process(vad, audio.data(), audio.size());
    if (status == ZelErrorCode_Success) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(status, ZelErrorCode_ProcessingNotAllowed);
  zel_vad_destroy(vad);
}

}  // namespace
