#pragma once
// What the pipeline and the processor take from a model's metadata, in one
// plain record, so that the signal chain does not depend on the container's
// records. Durations are seconds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "dsp/virtual_rate_stft.h"
#include "processor/mixer.h"
#include "zelmodel/metadata.h"
#include "zelmodel/network.h"

namespace processor {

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
  // The metadata kind the record was read from.
  zelmodel::MetadataKind kind = zelmodel::MetadataKind::DefaultEnhancement;
  StftSettings stft;
  std::size_t lookahead = 0;
  // Hops the network itself holds back (model_runner::held_back_hops): it returns the frame this
  // many hops before the newest one it was given. Set by admission, only for the kinds that output
  // audio.
  std::size_t network_lookahead = 0;
  std::optional<VadSettings> vad;
  std::optional<DynamicOaSettings> dynamic_oa;
  float gain_factor = 1.0f;
  float default_level = 1.0f;
  std::size_t frames = 0;  // analysis and enrollment rings

  // Hops the dry path and the reported delay run behind the newest frame, beyond the STFT's t - h:
  // the metadata's lookahead, or the network's own when it holds back more. The enhanced hop is
  // delayed by delay_hops() - network_lookahead hops, so that it leaves in step with the dry hop.
  [[nodiscard]] std::size_t delay_hops() const noexcept { return std::max(lookahead, network_lookahead); }

  [[nodiscard]] bool outputs_audio() const noexcept {
    // Every kind has its row, so that a kind the container gains does not compile until decided.
    using K = zelmodel::MetadataKind;
    switch (kind) {
      case K::Enhancement:
      case K::TseEnhancement:
      case K::DefaultEnhancement:
        return true;
      case K::Vad:
      case K::Analysis:
      case K::Enrollment:
        return false;
    }
    return false;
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

// The model's STFT as the virtual-rate STFT takes it.
[[nodiscard]] dsp::StftShape stft_shape(const StftSettings& stft) noexcept;

// The model geometry and metadata values a pipeline is built for (README, "Model bounds"). No
// sensible model comes near them; within them nothing a model file asks for makes one call on
// the audio thread run for long or sizes a buffer that cannot be had. A model outside them is
// refused when a processor, VAD or analyzer pair is made of it.
namespace model_bounds {
// The lowest stored rate is the lowest rate a caller may use, so a model's sizes grow by at most
// 192000 / 8000 at the caller's rate. A higher stored rate only shrinks them.
inline constexpr std::uint32_t kMinSampleRate = 8000;  // the stored rate, Hz
inline constexpr std::size_t kMaxFftSize = 16384;      // samples at the stored rate
inline constexpr std::size_t kMaxOverlap = 64;         // FFT size / hop
inline constexpr std::size_t kMaxLookaheadSeconds = 1;
inline constexpr std::size_t kMaxAnalysisValues = std::size_t{1} << 22;  // bins x max_frames
// The default level, the gain factor and the mixer's maximum dry/wet multiply the audio in the
// blend a x w + b x d with b = 1 - a: a factor near the float range overflows full-scale audio,
// and inf - inf is NaN. Within ten in magnitude (a blend factor of at most 100 with the level)
// every sample below 10^36 stays finite. Their sign is free: a negative factor inverts the blend
// but cannot make it non-finite.
inline constexpr float kMaxAudioFactor = 10.0f;
}  // namespace model_bounds

// Success when `spec` lies within the bounds, else the first bound it breaks, as a fixed text
// naming it (the reason a creation gives for refusing the model). Within the bounds means: its
// geometry (the network's held-back hops included) lies within model_bounds and its default
// level, gain factor and mixer's maximum dry/wet are each finite and within kMaxAudioFactor in
// magnitude.
[[nodiscard]] common::Result<void, std::string_view> check_model_bounds(const PipelineSpec& spec) noexcept;
// Whether a pipeline can be built for `spec`: no bound broken.
[[nodiscard]] bool within_model_bounds(const PipelineSpec& spec) noexcept;

// The pipeline's record of a model's metadata, every kind (DefaultEnhancement's is the record's
// defaults: admission gives it the fixed set-up).
[[nodiscard]] PipelineSpec pipeline_spec_from(const zelmodel::ModelMetadata& metadata);

// The metadata's record when it lies within the bounds, else the bound it breaks: those of
// check_model_bounds, and the analysis weights each finite (a non-finite weight makes every risk
// score NaN; any finite weight, negative ones included, is a model's choice). Admission checks it
// before a runner is built for the model.
[[nodiscard]] common::Result<PipelineSpec, std::string_view> bounded_pipeline_spec(
    const zelmodel::ModelMetadata& metadata);

}  // namespace processor
