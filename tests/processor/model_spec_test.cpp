// The pipeline record read from written model files.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "common/aligned.h"
#include "processor/admitted.h"
#include "processor/enhancement_pipeline.h"
#include "processor/pipeline_spec.h"
#include "support/npy.h"
#include "zelmodel/model.h"

namespace {

// The container must start on a 64-byte boundary.
common::AlignedBlock read_file(const std::string& name, std::size_t& size) {
  // Binary mode keeps the bytes unchanged on platforms that translate line endings.
  std::ifstream in(support::fixture_path("processor_models/" + name), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto block = common::AlignedBlock::zeroed(bytes.size());
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(block.data()));
  // The byte count is handed back separately so that the caller can bound its span to the file's
  // own contents.
  size = bytes.size();
  return block;
}

// Loads a fixture and returns its record by value, so the result outlives the block and the model,
// which are both local.
processor::PipelineSpec spec_of(const std::string& name) {
  std::size_t size = 0;
  const auto block = read_file(name, size);
  auto model = zelmodel::Model::from_slice(std::span<const std::byte>(block.data(), size));
  if (!model) {
    // ASSERT macros need a function returning void. This records the failure and returns a default
    // record, so the calling test carries on with that.
    ADD_FAILURE() << name << " does not load";
    return {};
  }
  return processor::pipeline_spec_from(model->metadata());
}

TEST(ModelSpec, EnhancementRecords) {
  const auto spec = spec_of("passthrough_records.zelmodel");
  EXPECT_EQ(spec.kind, zelmodel::MetadataKind::Enhancement);
  EXPECT_EQ(spec.stft.fft_size, 960u);
  EXPECT_EQ(spec.stft.hop_size, 480u);
  EXPECT_EQ(spec.lookahead, 2u);
  EXPECT_EQ(spec.gain_factor, 0.8f);
  EXPECT_EQ(spec.default_level, 0.5f);
  // Stops the test here if the record is absent, because the next lines dereference the optional.
  ASSERT_TRUE(spec.vad.has_value());
  EXPECT_EQ(spec.vad->sensitivity, 4.0f);
  // The times are compared within a few units in the last place, while the plain factors and
  // thresholds around them must match exactly.
  EXPECT_FLOAT_EQ(spec.vad->min_speech, 0.05f);
  EXPECT_FLOAT_EQ(spec.vad->hold, 1.0f);
  ASSERT_TRUE(spec.dynamic_oa.has_value());
  EXPECT_FLOAT_EQ(spec.dynamic_oa->mixer.smoothing_time, 0.02f);
  EXPECT_FLOAT_EQ(spec.dynamic_oa->mixer.min_speech, 0.03f);
  EXPECT_FLOAT_EQ(spec.dynamic_oa->mixer.hold, 0.1f);
  EXPECT_EQ(spec.dynamic_oa->mixer.low_clip, 0.2f);
  EXPECT_EQ(spec.dynamic_oa->mixer.threshold_max, 0.6f);
  EXPECT_EQ(spec.dynamic_oa->mixer.max_dry_wet, 0.9f);
  EXPECT_EQ(spec.dynamic_oa->routing_threshold, 0.7f);
  EXPECT_FLOAT_EQ(spec.dynamic_oa->routing_speech_duration, 0.15f);

  // The record is also run through pipeline construction, to check the values derived from it.
  auto created = support::pipeline_of<processor::EnhancementPipeline>(spec);
  ASSERT_TRUE(created.ok());
  auto& pipeline = *created;
  EXPECT_EQ(pipeline->routing().hop_limit(), 15u);  // 0.15 s at 48000 / 480
  // The sensitivity of 4 read above becomes an energy threshold of 10 to the power of minus 4.
  EXPECT_FLOAT_EQ(pipeline->energy_detector()->threshold(), 1e-4f);
  EXPECT_EQ(pipeline->energy_detector()->window_length(), 200u);
  // The dry path waits 480 samples plus two lookahead hops of 480, 1440 samples or 30 ms at 48000
  // Hz.
  EXPECT_EQ(pipeline->front_end().dry_delay(), 480u + 2 * 480u);
}

TEST(ModelSpec, DefaultEnhancementIsTheFixedSetUp) {
  const auto spec = spec_of("passthrough_default.zelmodel");
  EXPECT_EQ(spec.kind, zelmodel::MetadataKind::DefaultEnhancement);
  EXPECT_EQ(spec.stft.sample_rate, 48000u);
  EXPECT_EQ(spec.gain_factor, 1.0f);
  // This kind yields no VAD settings, so the optional stays empty instead of holding defaults.
  EXPECT_FALSE(spec.vad.has_value());
}

TEST(ModelSpec, PlainEnhancementDefaults) {
  const auto spec = spec_of("passthrough_16k.zelmodel");
  EXPECT_EQ(spec.stft.sample_rate, 16000u);
  EXPECT_EQ(spec.stft.fft_size, 512u);
  EXPECT_EQ(spec.lookahead, 1u);
  // Here the level is 1 and the dynamic_oa settings are absent, unlike the first fixture with its
  // level of 0.5 and full mixer settings.
  EXPECT_EQ(spec.default_level, 1.0f);
  EXPECT_FALSE(spec.dynamic_oa.has_value());
}

}  // namespace
