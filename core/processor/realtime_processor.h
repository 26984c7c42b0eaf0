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
#include <type_traits>
#include <variant>

#include "common/result.h"
#include "dsp/block_adapter.h"
#include "model_runner/model_interface.h"
#include "model_runner/runtime_model.h"
#include "processor/admission.h"
#include "processor/creation_error.h"
#include "processor/detector_state.h"
#include "processor/engine_pipeline.h"
#include "processor/enhancement_pipeline.h"
#include "processor/processor_context.h"
#include "processor/processor_error.h"
#include "processor/vad_pipeline.h"
#include "telemetry/session.h"

namespace processor {

// The pipeline that drives a runner of each kind an engine takes; a kind without its row has no
// chain.
template <typename Runner>
struct PipelineOf;
template <>
struct PipelineOf<model_runner::EnhancementModelInterface> {
  using type = EnhancementPipeline;
};
template <>
struct PipelineOf<model_runner::TseEnhancementModelInterface> {
  using type = EnhancementPipeline;
};
template <>
struct PipelineOf<model_runner::VadModelInterface> {
  using type = VadPipeline;
};

class RealtimeProcessor {
 public:
  // Builds the engine of an admitted record at the model's native rate around an enhancement,
  // target-speaker or VAD runner; ModelTypeUnsupported, with its reason, for another kind of
  // runner, a runner whose pipeline does not take the admission's role, or a pipeline that cannot
  // be built. The runner's kind, as the runtime model holds it, picks the pipeline here, once.
  // `session` may be empty (no telemetry).
  [[nodiscard]] static common::Result<std::unique_ptr<RealtimeProcessor>, CreationError> create(
      const Admission& admission, model_runner::RuntimeModel runtime,
      std::optional<telemetry::TelemetrySession> session);
  ~RealtimeProcessor();
  RealtimeProcessor(const RealtimeProcessor&) = delete;
  RealtimeProcessor& operator=(const RealtimeProcessor&) = delete;

  [[nodiscard]] common::Result<void, ProcessorError> initialize(std::uint32_t rate, std::size_t block_size,
                                                                bool variable_block_size);
  // One block in place: it leaves as the processed audio, delay() samples late.
  [[nodiscard]] common::Result<void, ProcessorError> process(std::span<float> audio) noexcept;
  // One block of a VAD engine, only read: the detector runs on it and no audio is produced. A
  // block longer than the configured one is refused before anything runs.
  [[nodiscard]] common::Result<void, ProcessorError> detect(std::span<const float> audio) noexcept;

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
  // A pipeline with the runner it drives, of the runner's kind. The pipeline goes before its
  // runner.
  template <typename Runner>
  requires EnginePipeline<typename PipelineOf<Runner>::type>
  struct Chain {
    using Pipeline = typename PipelineOf<Runner>::type;
    std::unique_ptr<Runner> runner;
    std::unique_ptr<Pipeline> pipeline;
  };
  using EnhancementChain = Chain<model_runner::EnhancementModelInterface>;
  using TseEnhancementChain = Chain<model_runner::TseEnhancementModelInterface>;
  using VadChain = Chain<model_runner::VadModelInterface>;
  // Which chain the engine holds is decided at creation; a call decides it once, for all its hops.
  using Chains = std::variant<EnhancementChain, TseEnhancementChain, VadChain>;

  // The engine around a chain of `runner`'s kind, or why there is none.
  template <typename Runner>
  [[nodiscard]] static common::Result<std::unique_ptr<RealtimeProcessor>, CreationError> chained(
      const Admission& admission, std::unique_ptr<Runner> runner,
      std::optional<telemetry::TelemetrySession>& session);

  RealtimeProcessor(Chains chain, std::optional<telemetry::TelemetrySession> session);
  // The settings taken from the pipeline at creation.
  void adopt(const EnhancementPipeline& pipeline) noexcept;
  void adopt(const VadPipeline& pipeline) noexcept;
  template <typename Runner>
  [[nodiscard]] common::Result<void, ProcessorError> initialize(Chain<Runner>& chain, std::uint32_t rate,
                                                                std::size_t block_size,
                                                                bool variable_block_size);
  // The block loop; `output` (input.size() samples, may alias it) is null when no audio is wanted.
  [[nodiscard]] common::Result<void, ProcessorError> run(std::span<const float> input,
                                                         float* output) noexcept;
  template <typename Runner>
  [[nodiscard]] common::Result<void, ProcessorError> run(Chain<Runner>& chain, std::span<const float> input,
                                                         float* output) noexcept;

  // Order of release matters: adapter, pipeline, runner, context, session last.
  std::optional<telemetry::TelemetrySession> session_;
  std::shared_ptr<ProcessorContext> context_;
  Chains chain_;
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
