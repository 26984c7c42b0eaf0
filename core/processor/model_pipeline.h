#pragma once
// Per-hop processing chain of one processor or VAD: dry delay, virtual-rate
// STFT, the model-layout spectrum handed to the runner, the voice-activity
// detectors and the mixers. Built at the model's native rate, sized for the
// caller's rate by initialize(); nothing on the hop path allocates.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dsp/delay.h"
#include "dsp/ring.h"
#include "dsp/virtual_rate_stft.h"
#include "model_runner/model_interface.h"
#include "processor/detector_state.h"
#include "processor/enhancement_pipeline.h"
#include "processor/mixer.h"
#include "processor/noise_gate.h"
#include "processor/pipeline_spec.h"
#include "processor/pipeline_statistics.h"
#include "processor/vad.h"

namespace processor {

// Low-level noise added to the analysis input, so that digital silence does not
// reach the analysis network as exact zeros. An xorshift generator through a
// one-pole low-pass, scaled to an RMS of -65 dBFS.
struct NoiseFloor {
  static constexpr std::uint32_t kSeed = 0x5eed1eaf;
  std::vector<float> buffer;
  std::uint32_t state = kSeed;
  float c = 0.99f;
  float y = 0.0f;
  float g = 0.0f;

  void prepare(std::uint32_t rate, std::size_t hop);
  void reset() noexcept;
  // Writes x + noise into the buffer.
  void apply(std::span<const float> x) noexcept;
};

class ModelPipeline {
 public:
  // Names of the environment switches read at construction and initialisation.
  static constexpr const char* kDisableRoutingEnv = "ZEL_DISABLE_SMART_MIXER_ROUTING";
  static constexpr const char* kSkipPostprocessingEnv = "ZEL_SKIP_MODEL_POSTPROCESSING";
  static constexpr const char* kLowClipEnv = "ZEL_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP";
  static constexpr const char* kThresholdMaxEnv = "ZEL_SMOOTH_MIXER_VAD_THRESHOLD_MAX";
  static constexpr const char* kMaxDryWetEnv = "ZEL_SMOOTH_MIXER_MAX_DRY_WET";
  static constexpr const char* kSmoothingTimeEnv = "ZEL_SMOOTH_MIXER_SMOOTHING_TIME";

  // Builds the pipeline at the native rate; nothing when the model's STFT
  // cannot run at its own rate or a derived size overflows.
  // `frames` replaces the frame count of the analysis and enrollment rings.
  [[nodiscard]] static std::unique_ptr<ModelPipeline> create(
      const PipelineSpec& spec, std::optional<std::size_t> frames = std::nullopt);

  // Sizes every buffer for `rate` with the owner's adapter latency. The owner
  // checks the rate with stft_sizes_at() first; false means a buffer could not be sized.
  [[nodiscard]] bool initialize(std::uint32_t rate, std::size_t adapter_latency);

  void reset_dsp() noexcept;

  // Discards the dry delay's content and fills it again with its own latency of zeros.
  void refill_dry_delay() noexcept;

  // Reads the detector parameters that context handles may have changed.
  void sync_detectors() noexcept;

  // One enhancement hop: `hop` holds the input on entry and the output on return.
  void enhance(model_runner::EnhancementModelInterface& runner, std::span<float> hop,
               const EnhanceParameters& params, PipelineStatistics& stats) noexcept;

  // One hop of a VAD model: the hop itself is not changed.
  void vad_hop(model_runner::VadModelInterface& runner, std::span<const float> hop, bool statistics_enabled,
               PipelineStatistics& stats) noexcept;

  // One hop of an analysis collector: pushes the frame's spectrum (Analysis) or
  // the raw samples (Enrollment) into the collector's ring and publishes it.
  void analysis_hop(std::span<const float> hop) noexcept;

  // Reader sides of the collector rings; the enrollment ring is rebuilt, with a
  // new reader, at every initialisation.
  [[nodiscard]] std::optional<dsp::RingReader<std::complex<float>>> take_analysis_reader() noexcept {
    return std::exchange(analysis_reader_, std::nullopt);
  }
  [[nodiscard]] std::optional<dsp::RingReader<float>> take_enrollment_reader() noexcept {
    return std::exchange(enrollment_reader_, std::nullopt);
  }
  [[nodiscard]] const NoiseFloor* noise_floor() const noexcept {
    return noise_floor_ ? &*noise_floor_ : nullptr;
  }

  // The hop leaves delayed exactly like processed audio, without the model.
  void delay_only(std::span<float> hop) noexcept { dry_delay_.process(hop); }

  [[nodiscard]] const PipelineSpec& spec() const noexcept { return spec_; }
  [[nodiscard]] std::size_t fft_size() const noexcept { return fft_size_; }
  [[nodiscard]] std::size_t hop_size() const noexcept { return hop_size_; }
  // t - h + lookahead * h at the current rate.
  [[nodiscard]] std::size_t dry_delay() const noexcept { return dry_delay_samples_; }
  [[nodiscard]] std::size_t model_bins() const noexcept { return spectrum_.size(); }

  [[nodiscard]] const std::shared_ptr<EnergyVadState>& energy_vad_state() const noexcept {
    return energy_state_;
  }
  [[nodiscard]] const std::shared_ptr<VadDetectorState>& vad_state() const noexcept { return vad_state_; }
  [[nodiscard]] bool has_smooth_mixer() const noexcept { return smooth_mixer_.has_value(); }
  [[nodiscard]] const SmoothMixer* smooth_mixer() const noexcept {
    return smooth_mixer_ ? &*smooth_mixer_ : nullptr;
  }
  [[nodiscard]] const SmartMixerRouting& routing() const noexcept { return routing_; }
  [[nodiscard]] const Vad* energy_detector() const noexcept {
    return energy_state_ ? &energy_detector_ : nullptr;
  }
  [[nodiscard]] const Vad* vad_detector() const noexcept { return vad_state_ ? &vad_detector_ : nullptr; }
  [[nodiscard]] bool skip_postprocessing() const noexcept { return skip_postprocessing_; }

 private:
  explicit ModelPipeline(const PipelineSpec& spec) : spec_(spec) {}
  void energy_vad(PipelineStatistics& stats, std::size_t hop) noexcept;

  PipelineSpec spec_;
  std::unique_ptr<dsp::VirtualRateStft> stft_;
  dsp::Delay dry_delay_;
  std::size_t fft_size_ = 0;
  std::size_t hop_size_ = 0;
  std::size_t dry_delay_samples_ = 0;
  std::uint32_t rate_ = 0;

  std::vector<std::complex<float>> spectrum_;
  std::vector<float> wet_;
  std::vector<float> energy_buffer_;
  std::vector<float> half_;

  // Energy VAD (enhancement kinds).
  NoiseGate gate_;
  Vad energy_detector_;
  std::shared_ptr<EnergyVadState> energy_state_;

  // Model VAD (VAD kind).
  Vad vad_detector_;
  std::shared_ptr<VadDetectorState> vad_state_;

  std::optional<SmoothMixer> smooth_mixer_;
  SmartMixerRouting routing_;
  bool skip_postprocessing_ = false;

  // Analysis and enrollment collectors.
  std::size_t frames_ = 0;
  std::optional<NoiseFloor> noise_floor_;
  std::optional<dsp::Ring<std::complex<float>>> analysis_ring_;
  std::optional<dsp::RingReader<std::complex<float>>> analysis_reader_;
  std::optional<dsp::Ring<float>> enrollment_ring_;
  std::optional<dsp::RingReader<float>> enrollment_reader_;
};

}  // namespace processor
