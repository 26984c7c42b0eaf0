#pragma once
// The analyzer pair: a collector on the audio thread and an analyzer on any other thread.
//
// Running an analysis network is far too slow for an audio callback, so the work is split.
// The collector regroups the caller's blocks into hops, turns each hop into one spectrum
// frame and keeps the newest max_frames frames in a ring whose content it publishes after
// every hop. The analyzer takes the newest published snapshot on request, runs the analysis
// runner on it and combines the runner's ten outputs into seven scores. The halves share
// only the ring's triple buffer and one reset flag, so the collector never waits.
//
//   auto created = create_analyzer_pair(std::move(runtime));   // control thread
//   collector->initialize(48000, 480, false);                  // audio thread from here on
//   collector->buffer(block);                                  // per block, no allocation
//   auto scores = analyzer->analyze();                         // worker thread

#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "dsp/block_adapter.h"
#include "dsp/ring.h"
#include "model_runner/model_interface.h"
#include "model_runner/runtime_model.h"
#include "processor/admission.h"
#include "processor/collection_pipeline.h"
#include "processor/creation_error.h"
#include "processor/processor_error.h"
#include "telemetry/session.h"

namespace processor {

// Set by the analyzer, cleared by the collector once it has carried the reset out.
struct AnalyzerResetRecord {
  std::atomic<bool> requested{false};
};

// The seven scores, in the order of the C record ZelAnalysisResult.
struct AnalysisScores {
  float risk_score = 0.0f;
  float speaker_reverb = 0.0f;
  float speaker_loudness = 0.0f;
  float interfering_speech = 0.0f;
  float noise = 0.0f;
  float codec_degradation = 0.0f;
  float packet_loss = 0.0f;
};

// The runner's ten outputs as scores; weights w1, w2, w3 in file order.
[[nodiscard]] AnalysisScores combine_analysis_outputs(const model_runner::AnalysisOutput& o,
                                                      const std::array<float, 3>& weights) noexcept;

class Collector {
 public:
  Collector(std::unique_ptr<CollectionPipeline> pipeline, std::shared_ptr<AnalyzerResetRecord> reset,
            std::size_t model_hop, std::uint32_t model_rate) noexcept;

  // Sizes every buffer of the audio path for `rate` and `block_size`, clears the ring
  // (publishing an empty snapshot) and restarts the noise floor.
  [[nodiscard]] common::Result<void, ProcessorError> initialize(std::uint32_t rate, std::size_t block_size,
                                                                bool variable_block_size);

  // Regroups the block into hops; each hop adds one frame and publishes the ring.
  // Allocates nothing and takes no lock.
  [[nodiscard]] common::Result<void, ProcessorError> buffer(std::span<const float> audio) noexcept;

  [[nodiscard]] bool initialized() const noexcept { return initialized_; }
  [[nodiscard]] const CollectionPipeline& pipeline() const noexcept { return *pipeline_; }

 private:
  dsp::BlockAdapter adapter_;
  std::unique_ptr<CollectionPipeline> pipeline_;
  std::shared_ptr<AnalyzerResetRecord> reset_;
  std::size_t model_hop_;
  std::uint32_t model_rate_;
  bool initialized_ = false;
};

class Analyzer {
 public:
  struct Settings {
    std::size_t hop_size = 0;
    std::uint32_t sample_rate = 0;
    std::size_t bins = 0;
    std::size_t min_frames = 0;
    std::size_t max_frames = 0;
    std::array<float, 3> weights{};
  };

  Analyzer(telemetry::TelemetrySession session, dsp::RingReader<std::complex<float>> reader,
           std::unique_ptr<model_runner::AnalysisModelInterface> runner,
           std::shared_ptr<AnalyzerResetRecord> reset, const Settings& settings,
           std::vector<std::complex<float>> silence) noexcept;
  ~Analyzer();
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;

  // Scores the newest snapshot (silence while a reset is pending). Internal when the input
  // does not fit the model, ProcessingNotAllowed once the session has ended.
  [[nodiscard]] common::Result<AnalysisScores, ProcessorError> analyze() noexcept;

  // A single flag store; safe from the audio thread.
  void reset() noexcept { reset_->requested.store(true, std::memory_order_release); }

  // True from reset() until the collector has carried the reset out.
  [[nodiscard]] bool reset_pending() const noexcept {
    return reset_->requested.load(std::memory_order_acquire);
  }

  // Ends the telemetry session; may block when it is the last live session of the process.
  void terminate_session() noexcept;

 private:
  // Declared before the runner: the runner is dropped first, then the session ends.
  std::optional<telemetry::TelemetrySession> session_;
  dsp::RingReader<std::complex<float>> reader_;
  std::unique_ptr<model_runner::AnalysisModelInterface> runner_;
  std::shared_ptr<AnalyzerResetRecord> reset_;
  Settings settings_;
  std::vector<std::complex<float>> silence_;
  std::size_t expected_length_;
};

struct AnalyzerPair {
  std::unique_ptr<Collector> collector;
  std::unique_ptr<Analyzer> analyzer;
};

// Builds both halves of an admitted analysis record around the model's analysis runner: starts
// the telemetry session with the pair's fixed settings (metrics off), builds the analysis pipeline
// with max_frames frames and the silence buffer. On failure: Internal when the session cannot
// start, ModelTypeUnsupported when the runner is not an analysis runner of Analysis metadata or
// the pipeline cannot be built; each with its reason.
[[nodiscard]] common::Result<AnalyzerPair, CreationError> create_analyzer_pair(
    const Admission& admission, model_runner::RuntimeModel runtime);

// The same for a runner alone: its metadata is admitted as an analyzer pair's first (admit), and
// refused, before the session starts, as admission refuses it.
[[nodiscard]] common::Result<AnalyzerPair, CreationError> create_analyzer_pair(
    model_runner::RuntimeModel runtime);

}  // namespace processor
