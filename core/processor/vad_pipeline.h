#pragma once
// Per-hop chain of a VAD model: the front end's spectrum to the runner, its speech probability
// through the hold/debounce detector, the decision and probability published to the contexts.
// The hop itself is only read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"
#include "model_runner/model_interface.h"
#include "processor/admission.h"
#include "processor/creation_error.h"
#include "processor/detector_state.h"
#include "processor/pipeline_spec.h"
#include "processor/pipeline_statistics.h"
#include "processor/processor_error.h"
#include "processor/spectral_front_end.h"
#include "processor/speech_hold_debouncer.h"

namespace processor {

class VadPipeline {
 public:
  // The engine's side (EnginePipeline). The dry path is delayed by the metadata's lookahead.
  static constexpr EngineRole kRole = EngineRole::Vad;
  [[nodiscard]] static common::Result<std::unique_ptr<VadPipeline>, CreationError> create(
      const Admission& admission);
  [[nodiscard]] common::Result<void, ProcessorError> initialize(std::uint32_t rate,
                                                                std::size_t adapter_latency);
  void reset_dsp() noexcept;
  void refill_dry_delay() noexcept { front_end_.refill_dry_delay(); }
  void sync_detectors() noexcept;

  // One hop of the model; the hop itself is not changed.
  void hop(model_runner::VadModelInterface& runner, std::span<const float> hop, bool statistics_enabled,
           PipelineStatistics& stats) noexcept;

  [[nodiscard]] const PipelineSpec& spec() const noexcept { return spec_; }
  [[nodiscard]] const SpectralFrontEnd& front_end() const noexcept { return front_end_; }
  [[nodiscard]] const std::shared_ptr<VadDetectorState>& vad_state() const noexcept { return state_; }
  [[nodiscard]] const SpeechHoldDebouncer& detector() const noexcept { return detector_; }

 private:
  VadPipeline(const PipelineSpec& spec, SpectralFrontEnd front_end)
      : spec_(spec), front_end_(std::move(front_end)) {}

  PipelineSpec spec_;
  SpectralFrontEnd front_end_;
  SpeechHoldDebouncer detector_;
  std::shared_ptr<VadDetectorState> state_;
};

}  // namespace processor
