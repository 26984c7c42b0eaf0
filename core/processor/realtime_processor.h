#pragma once
// The engine behind every processor and VAD handle: regroups caller blocks of
// any size up to the configured block size into hops of the model's hop at the
// caller's rate, runs each hop through the model pipeline (or only through the
// matching delay when the model is not to run), and hands back each block with
// a fixed, reported delay. After initialize() process() allocates nothing and
// takes no lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "dsp/block_adapter.h"
#include "model_runner/model_interface.h"
#include "model_runner/runtime_model.h"
#include "processor/detector_state.h"
#include "processor/enhancement_pipeline.h"
#include "processor/processor_context.h"
#include "processor/processor_error.h"
#include "processor/vad_pipeline.h"
#include "telemetry/session.h"

namespace processor {

class RealtimeProcessor {
 public:
  // Builds the engine at the model's native rate around an enhancement, target-speaker or VAD
  // runner; nothing for another kind or a pipeline that cannot be built. The runner's kind is
  // decided here, once. `session` may be empty (no telemetry).
  [[nodiscard]] static std::unique_ptr<RealtimeProcessor> create(
      const PipelineSpec& spec, model_runner::RuntimeModel runtime,
      std::optional<telemetry::TelemetrySession> session);
  ~RealtimeProcessor();
  RealtimeProcessor(const RealtimeProcessor&) = delete;
  RealtimeProcessor& operator=(const RealtimeProcessor&) = delete;

  [[nodiscard]] std::optional<ProcessorError> initialize(std::uint32_t rate, std::size_t block_size,
                                                         bool variable_block_size);
  // One block in place: it leaves as the processed audio, delay() samples late.
  [[nodiscard]] std::optional<ProcessorError> process(std::span<float> audio) noexcept;
  // One block of a VAD engine, only read: the detector runs on it and no audio is produced. A
  // block longer than the configured one is refused before anything runs.
  [[nodiscard]] std::optional<ProcessorError> detect(std::span<const float> audio) noexcept;

  [[nodiscard]] const std::shared_ptr<ProcessorContext>& context() const noexcept { return context_; }
  // The detector states the contexts share; null for the other kind.
  [[nodiscard]] const std::shared_ptr<EnergyVadState>& energy_vad_state() const noexcept {
    return energy_state_;
  }
  [[nodiscard]] const std::shared_ptr<VadDetectorState>& vad_state() const noexcept { return vad_state_; }
  [[nodiscard]] std::size_t delay() const noexcept { return delay_; }
  [[nodiscard]] std::size_t block_size() const noexcept { return block_size_; }
  [[nodiscard]] bool initialized() const noexcept { return initialized_; }
  [[nodiscard]] std::uint64_t model_samples() const noexcept { return model_samples_; }
  [[nodiscard]] std::uint64_t speech_samples() const noexcept { return speech_samples_; }
  [[nodiscard]] telemetry::TelemetrySession* session() noexcept { return session_ ? &*session_ : nullptr; }

 private:
  // The pipeline of the runner's kind, decided at creation.
  using Pipeline = std::variant<std::unique_ptr<EnhancementPipeline>, std::unique_ptr<VadPipeline>>;

  RealtimeProcessor(Pipeline pipeline, model_runner::RuntimeModel runtime,
                    std::optional<telemetry::TelemetrySession> session);
  void reset_runner() noexcept;
  void hop(std::span<float> hop, bool inference, const EnhanceParameters& params,
           PipelineStatistics& stats) noexcept;
  // The block loop; `output` (input.size() samples, may alias it) is null when no audio is wanted.
  [[nodiscard]] std::optional<ProcessorError> run(std::span<const float> input, float* output) noexcept;

  // Order of release matters: adapter, pipeline, runner, context, session last.
  std::optional<telemetry::TelemetrySession> session_;
  std::shared_ptr<ProcessorContext> context_;
  model_runner::RuntimeModel runtime_;
  // The runner behind its typed interface, taken once at creation: exactly one of enhancement_
  // and vad_ is set; tse_ as well for a target-speaker runner.
  model_runner::EnhancementModelInterface* enhancement_ = nullptr;
  model_runner::TseEnhancementModelInterface* tse_ = nullptr;
  model_runner::VadModelInterface* vad_ = nullptr;
  Pipeline pipeline_;
  std::shared_ptr<EnergyVadState> energy_state_;
  std::shared_ptr<VadDetectorState> vad_state_;
  dsp::BlockAdapter adapter_;

  std::size_t block_size_ = 0;
  std::size_t delay_ = 0;
  std::uint64_t model_samples_ = 0;
  std::uint64_t speech_samples_ = 0;
  std::uint32_t sample_rate_ = 0;
  float gain_factor_ = 1.0f;
  bool dirty_ = false;
  bool initialized_ = false;
};

}  // namespace processor
