/*
 * Runs a VAD model hop by hop and shares its results through a block of atomics. Settings travel
 * the other way: sync_detectors() reads the seconds and the sensitivity from that block and
 * converts them to frames at the front end's current rate and hop. hop() then takes spectrum,
 * probability, threshold and debouncer in that order and publishes the outcome. initialize() and
 * reset_dsp() clear both the detector and the published results, so the two stay in step.
 */
#include "processor/vad_pipeline.h"

#include <utility>

namespace processor {

common::Result<std::unique_ptr<VadPipeline>, CreationError> VadPipeline::create(const Admission& admission) {
  const PipelineSpec& spec = admission.spec();
  auto front_end = SpectralFrontEnd::create(spec.stft, spec.lookahead);
  if (!front_end) return std::move(front_end).error();

  // Read before the front end is moved into the pipeline below.
  const std::uint32_t rate = front_end->rate();
  const std::size_t hop = front_end->hop_size();
  std::unique_ptr<VadPipeline> p(new VadPipeline(spec, std::move(*front_end)));
  const VadSettings vad = spec.vad.value_or(VadSettings{});
  p->detector_ = SpeechHoldDebouncer(vad.sensitivity, vad.hold, vad.min_speech, rate, hop);
  p->state_ = std::make_shared<VadDetectorState>();
  p->state_->probability.store(0.0f, std::memory_order_relaxed);
  // The longest hold the window can express, half of its 600 frames: at 16000 Hz with a hop of 160
  // that is 48000 samples, or 3 s.
  p->state_->max_hold.store(calculate_speech_hold_duration(kMaxVadWindow, rate, hop),
                            std::memory_order_relaxed);
  p->state_->speech_hold.store(vad.hold, std::memory_order_relaxed);
  p->state_->min_speech.store(vad.min_speech, std::memory_order_relaxed);
  p->state_->sensitivity.store(vad.sensitivity, std::memory_order_relaxed);
  return p;
}

common::Result<void, ProcessorError> VadPipeline::initialize(std::uint32_t rate,
                                                             std::size_t adapter_latency) {
  // No audio leaves this pipeline, so the dry delay is sized with no latency. The detector needs
  // the new hop size, hence the front end goes first.
  if (auto sized = front_end_.initialize(rate, adapter_latency, false); !sized) return sized;
  const std::size_t h = front_end_.hop_size();
  detector_.rescale(rate, h);
  state_->decision.store(false, std::memory_order_relaxed);
  state_->probability.store(0.0f, std::memory_order_relaxed);
  state_->max_hold.store(calculate_speech_hold_duration(kMaxVadWindow, rate, h), std::memory_order_relaxed);
  return {};
}

void VadPipeline::reset_dsp() noexcept {
  front_end_.reset();
  detector_.clear();
  state_->decision.store(false, std::memory_order_relaxed);
  state_->probability.store(0.0f, std::memory_order_relaxed);
}

void VadPipeline::sync_detectors() noexcept {
  const std::uint32_t rate = front_end_.rate();
  const std::size_t hop = front_end_.hop_size();
  // Clears the detector only if the length in frames really changes.
  detector_.set_window_length(
      hold_window_length(state_->speech_hold.load(std::memory_order_relaxed), rate, hop));
  detector_.set_min_speech_frames(
      seconds_to_frames(state_->min_speech.load(std::memory_order_relaxed), rate, hop));
  const float threshold = state_->sensitivity.load(std::memory_order_relaxed);
  // A change within the tolerance is ignored, because taking it over would clear the run and the
  // hold for nothing.
  if (threshold_changed(detector_.threshold(), threshold)) {
    detector_.set_threshold(threshold);
    detector_.clear();
  }
}

void VadPipeline::hop(model_runner::VadModelInterface& runner, std::span<const float> hop,
                      bool statistics_enabled, PipelineStatistics& stats) noexcept {
  stats.model_samples += hop.size();
  if (statistics_enabled) stats.input_clipping_samples += count_clipping(hop);
  const float probability = runner.process(front_end_.forward(hop));
  // The comparison is strict: a probability equal to the threshold counts as silence.
  const bool decision = detector_.step(probability > detector_.threshold());
  // Counts whole hops by the debounced decision, so held silence is included and speech still
  // short of the minimum run is not.
  if (decision) stats.speech_samples += hop.size();
  state_->decision.store(decision, std::memory_order_relaxed);
  state_->probability.store(probability, std::memory_order_relaxed);
}

}  // namespace processor
