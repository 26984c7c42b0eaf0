#pragma once
// What the pipeline and the processor take from a model's metadata, in one
// plain record, so that the signal chain does not depend on the container's
// types. Durations are seconds.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "processor/mixer.h"

namespace processor {

enum class PipelineKind : std::uint8_t {
  Enhancement,
  TseEnhancement,
  Vad,
  Analysis,
  Enrollment,
  DefaultEnhancement,
};

struct StftSettings {
  std::size_t fft_size = 960;
  std::size_t window_size = 960;
  std::size_t hop_size = 480;
  std::uint32_t sample_rate = 48000;
  bool symmetric = false;
};

struct VadSettings {
  float sensitivity = 0.0f;
  float min_speech = 0.0f;
  float hold = 0.0f;
};

struct DynamicOaSettings {
  SmoothMixerConfig mixer;
  float routing_threshold = 0.65f;
  float routing_speech_duration = 0.0f;
};

struct PipelineSpec {
  PipelineKind kind = PipelineKind::DefaultEnhancement;
  StftSettings stft;
  std::size_t lookahead = 0;
  std::optional<VadSettings> vad;
  std::optional<DynamicOaSettings> dynamic_oa;
  float gain_factor = 1.0f;
  float default_level = 1.0f;
  std::size_t frames = 0;  // analysis and enrollment rings

  [[nodiscard]] bool outputs_audio() const noexcept {
    return kind == PipelineKind::Enhancement || kind == PipelineKind::TseEnhancement ||
           kind == PipelineKind::DefaultEnhancement;
  }
};

// FFT size, hop and window at a caller's rate, or nothing when the model's STFT
// cannot run there (an empty FFT or hop, a hop longer than the FFT, overflow).
struct StftSizes {
  std::size_t fft_size;
  std::size_t hop_size;
  std::size_t window_size;
};
[[nodiscard]] std::optional<StftSizes> stft_sizes_at(const StftSettings& stft, std::uint32_t rate) noexcept;

// The model geometry and metadata values a pipeline is built for (README, "Model bounds"). No
// sensible model comes near them; within them nothing a model file asks for makes one call on
// the audio thread run for long or sizes a buffer that cannot be had. A model outside them is
// refused when a processor, VAD or analyzer pair is made of it.
namespace model_bounds {
inline constexpr std::uint32_t kMinSampleRate = 8000;  // the stored rate, Hz
inline constexpr std::uint32_t kMaxSampleRate = 192000;
inline constexpr std::size_t kMaxFftSize = 16384;  // samples at the stored rate
inline constexpr std::size_t kMaxOverlap = 64;     // FFT size / hop
inline constexpr std::size_t kMaxLookaheadSeconds = 1;
inline constexpr std::size_t kMaxAnalysisValues = std::size_t{1} << 22;  // bins x max_frames
// A gain factor above 1 pushes the mix past the enhanced signal; ten times is far beyond any
// model and keeps the mix finite for finite audio. Analysis weights share the same ceiling.
inline constexpr float kMaxGainFactor = 10.0f;
inline constexpr float kMaxAnalysisWeight = 10.0f;
}  // namespace model_bounds

// Whether a pipeline can be built for `spec`: its geometry within model_bounds, its gain factor
// and default level in [0, 1] (the range of the context's level) and its smooth-mixer record
// usable (processor/mixer.h).
[[nodiscard]] bool within_model_bounds(const PipelineSpec& spec) noexcept;

}  // namespace processor

namespace zelmodel {
class ModelMetadata;
}

namespace processor {

// The pipeline's record of a model's metadata (every kind; the fixed set-up for
// DefaultEnhancement).
[[nodiscard]] PipelineSpec pipeline_spec_from(const zelmodel::ModelMetadata& metadata);

// within_model_bounds of the metadata's record, and its analysis weights each in [0, 1] (the
// share of one component in the risk score). Checked before a runner is built for the model.
[[nodiscard]] bool within_model_bounds(const zelmodel::ModelMetadata& metadata) noexcept;

}  // namespace processor
