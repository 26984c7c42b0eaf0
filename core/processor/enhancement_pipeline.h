#pragma once
// Per-hop chain of an enhancement model (plain, target-speaker or the fixed default set-up): the
// front end's spectrum through the runner and back, the enhanced hop brought in step with the
// delayed dry hop, the energy voice-activity detector on the enhanced hop, and the mix of the two.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "dsp/delay.h"
#include "model_runner/model_interface.h"
#include "processor/admission.h"
#include "processor/creation_error.h"
#include "processor/detector_state.h"
#include "processor/mixer.h"
#include "processor/noise_gate.h"
#include "processor/pipeline_spec.h"
#include "processor/pipeline_statistics.h"
#include "processor/processor_error.h"
#include "processor/spectral_front_end.h"
#include "processor/speech_hold_debouncer.h"

namespace processor {

struct EnhanceParameters {
  bool statistics_enabled = false;
  float snr_speech_threshold = 0.0001f;
  float level = 1.0f;
  float effective_level = 1.0f;
  // The context's bypass: the hop leaves as the delayed dry signal, whatever the mixer would
  // make of it (the model still runs when a detector needs it).
  bool bypass = false;
};

class EnhancementPipeline {
 public:
  // Names of the environment switches read at construction and initialisation.
  static constexpr const char* kDisableRoutingEnv = "ZEL_DISABLE_SMART_MIXER_ROUTING";
  static constexpr const char* kSkipPostprocessingEnv = "ZEL_SKIP_MODEL_POSTPROCESSING";
  static constexpr const char* kLowClipEnv = "ZEL_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP";
  static constexpr const char* kThresholdMaxEnv = "ZEL_SMOOTH_MIXER_VAD_THRESHOLD_MAX";
  static constexpr const char* kMaxDryWetEnv = "ZEL_SMOOTH_MIXER_MAX_DRY_WET";
  static constexpr const char* kSmoothingTimeEnv = "ZEL_SMOOTH_MIXER_SMOOTHING_TIME";

  // The engine's side (EnginePipeline). The dry path is delayed by spec.delay_hops() hops beyond
  // the STFT's t - h.
  static constexpr EngineRole kRole = EngineRole::Processor;
  [[nodiscard]] static common::Result<std::unique_ptr<EnhancementPipeline>, CreationError> create(
      const Admission& admission);
  [[nodiscard]] common::Result<void, ProcessorError> initialize(std::uint32_t rate,
                                                                std::size_t adapter_latency);
  void reset_dsp() noexcept;
  void refill_dry_delay() noexcept { front_end_.refill_dry_delay(); }
  void sync_detectors() noexcept;

  // One hop: `hop` holds the input on entry and the output on return.
  void enhance(model_runner::EnhancementModelInterface& runner, std::span<float> hop,
               const EnhanceParameters& params, PipelineStatistics& stats) noexcept;
  // The hop leaves delayed exactly like processed audio, without the model.
  void delay_only(std::span<float> hop) noexcept { front_end_.delay(hop); }

  // The record the pipeline runs: for DefaultEnhancement the fixed set-up, with both levels 1.0.
  [[nodiscard]] const PipelineSpec& spec() const noexcept { return spec_; }
  [[nodiscard]] const SpectralFrontEnd& front_end() const noexcept { return front_end_; }
  [[nodiscard]] const std::shared_ptr<EnergyVadState>& energy_vad_state() const noexcept {
    return energy_state_;
  }
  [[nodiscard]] const SpeechHoldDebouncer* energy_detector() const noexcept { return &energy_detector_; }
  [[nodiscard]] bool has_smooth_mixer() const noexcept { return smooth_mixer_.has_value(); }
  [[nodiscard]] const SmoothMixer* smooth_mixer() const noexcept {
    return smooth_mixer_ ? &*smooth_mixer_ : nullptr;
  }
  [[nodiscard]] const SmartMixerRouting& routing() const noexcept { return routing_; }
  [[nodiscard]] bool skip_postprocessing() const noexcept { return skip_postprocessing_; }
  // Hops the enhanced path is delayed by: spec.delay_hops() less the network's own.
  [[nodiscard]] std::size_t wet_delay_hops() const noexcept { return wet_delay_hops_; }

 private:
  EnhancementPipeline(const PipelineSpec& spec, SpectralFrontEnd front_end)
      : spec_(spec), front_end_(std::move(front_end)) {}
  void energy_vad(PipelineStatistics& stats, std::size_t hop) noexcept;
  // The enhanced hop in wet_ and its speech probability, wet_delay_hops_ hops late.
  std::optional<float> delay_wet(std::optional<float> probability) noexcept;

  PipelineSpec spec_;
  SpectralFrontEnd front_end_;
  std::vector<float> wet_;
  std::vector<float> energy_buffer_;
  std::vector<float> half_;

  // A network that holds back fewer hops than the metadata's lookahead gives its enhanced hop
  // early: the hop and its probability wait here until the dry hop catches up. One that holds
  // back as many or more needs no wait: the dry path waits for it instead.
  std::size_t wet_delay_hops_ = 0;
  dsp::Delay wet_delay_;
  std::vector<std::optional<float>> probability_delay_;
  std::size_t probability_pos_ = 0;

  NoiseGate gate_;
  SpeechHoldDebouncer energy_detector_;
  std::shared_ptr<EnergyVadState> energy_state_;

  // Only for models with a dynamic mixer record.
  std::optional<SmoothMixer> smooth_mixer_;
  SmartMixerRouting routing_;
  bool skip_postprocessing_ = false;
};

}  // namespace processor
