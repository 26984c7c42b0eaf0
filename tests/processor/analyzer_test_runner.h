/*
 * Lets a test run the analyzer without a real model. analysis_metadata describes the model's
 * shape, scripted_analysis wraps a runner with that shape in a RuntimeModel, and the test keeps
 * its own shared_ptr to the log the runner writes. Because process may run on another thread, a
 * reader locks the log's mutex before it looks at last_input or calls.
 */
#pragma once
// A scripted analysis runner behind AnalysisModelInterface: answers fixed outputs and keeps
// a copy of the last input it scored, so tests can see exactly what the analyzer handed over.

#include <atomic>
#include <complex>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "model_runner/model_interface.h"
#include "model_runner/runtime_model.h"
#include "zelmodel/metadata.h"

namespace support {

struct AnalysisLog {
  std::mutex mutex;  // the test thread reads what the analyzer thread wrote
  std::vector<std::complex<float>> last_input;
  std::size_t calls = 0;
  // process reads this under the mutex, so change it under the same lock or before the first
  // analysis.
  bool keep_input = true;  // benchmarks switch the copy off
};

inline zelmodel::ModelMetadata analysis_metadata(std::uint32_t rate, std::size_t fft, std::size_t hop,
                                                 std::size_t max_frames, std::size_t min_frames,
                                                 std::array<float, 3> weights = {0.2f, 0.3f, 0.5f}) {
  zelmodel::ModelMetadata::Analysis a;
  a.stft = zelmodel::StftConfig{rate, fft, fft, zelmodel::WindowType::Hann, false, hop};
  a.max_frames = max_frames;
  a.min_frames = min_frames;
  a.postprocessing.weights = weights;
  return zelmodel::ModelMetadata(a);
}

class ScriptedAnalysisRunner final : public model_runner::AnalysisModelInterface {
 public:
  ScriptedAnalysisRunner(zelmodel::ModelMetadata metadata, model_runner::AnalysisOutput outputs,
                         std::shared_ptr<AnalysisLog> log)
      : metadata_(std::move(metadata)), outputs_(outputs), log_(std::move(log)) {}
  [[nodiscard]] std::string_view id() const noexcept override { return "scripted-analysis"; }
  [[nodiscard]] const zelmodel::ModelMetadata& metadata() const noexcept override { return metadata_; }
  // Receives the whole snapshot as one flat span, frame after frame: with an fft of 64 and
  // max_frames 8 that is 33 bins times 8 frames, 264 values. The span is copied because the log
  // outlives the call.
  model_runner::AnalysisOutput process(std::span<const model_runner::Complex> frames) noexcept override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    if (log_->keep_input) log_->last_input.assign(frames.begin(), frames.end());
    ++log_->calls;
    return outputs_;
  }
  // The log is left alone, so calls and last_input carry over a reset.
  void reset() noexcept override {}

 private:
  zelmodel::ModelMetadata metadata_;
  model_runner::AnalysisOutput outputs_;
  std::shared_ptr<AnalysisLog> log_;
};

inline model_runner::RuntimeModel scripted_analysis(zelmodel::ModelMetadata metadata,
                                                    std::shared_ptr<AnalysisLog> log,
                                                    model_runner::AnalysisOutput outputs = {}) {
  return model_runner::RuntimeModel(
      std::make_unique<ScriptedAnalysisRunner>(std::move(metadata), outputs, std::move(log)));
}

}  // namespace support
