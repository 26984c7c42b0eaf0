#pragma once
// The analyzer pair (a collector fed on the audio thread, an analyzer scoring on another) and
// the file analysis that drives a pair over a whole buffer, window by window.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sdk/error.h"
#include "sdk/handle.h"
#include "zel.h"

namespace sdk {

class Collector {
 public:
  explicit Collector(ZelCollectorHandle* handle) noexcept : handle_(handle) {}

  [[nodiscard]] Outcome initialize(std::uint32_t sample_rate, std::size_t block_size,
                                   bool variable_block_size);
  // Collects `audio` (only read). NotInitialized, without calling C, before a successful
  // initialize.
  [[nodiscard]] Outcome buffer(const float* audio, std::size_t num_frames);

  [[nodiscard]] bool initialized() const noexcept { return initialized_; }

 private:
  friend class FileAnalyzer;
  Handle<ZelCollectorHandle, zel_collector_destroy> handle_;
  bool initialized_ = false;
};

class Analyzer {
 public:
  explicit Analyzer(ZelAnalyzerHandle* handle) noexcept : handle_(handle) {}

  void reset();  // Panic on failure
  [[nodiscard]] Result<ZelAnalysisResult> analyze_buffered();
  void terminate_session();  // may block like the processor's; Panic on failure

 private:
  Handle<ZelAnalyzerHandle, zel_analyzer_destroy> handle_;
};

struct AnalyzerPair {
  Collector collector;
  Analyzer analyzer;
};

// Sets wrapper id 2 (ignored once another id is stored) and creates the pair.
[[nodiscard]] Result<AnalyzerPair> analyzer_pair(const ZelModelHandle* model);

// A pair run over whole buffers in windows of five seconds.
class FileAnalyzer {
 public:
  // `model` is the pair's model; the owner keeps it alive as long as this object.
  FileAnalyzer(const ZelModelHandle* model, AnalyzerPair pair) noexcept
      : model_(model), analyzer_(std::move(pair.analyzer)), collector_(std::move(pair.collector)) {}

  // One score record per window, in window order. Windows of 5 * sample_rate samples start every
  // `step_samples` (default: one window); each is scored on its own after a reset, fed in blocks
  // of the model's optimal size, the last block padded with zeros.
  [[nodiscard]] Result<std::vector<ZelAnalysisResult>> analyze(const float* audio, std::size_t length,
                                                               std::uint32_t sample_rate,
                                                               std::optional<std::size_t> step_samples);

 private:
  const ZelModelHandle* model_;
  // Released in reverse order: the collector first, then the analyzer.
  Analyzer analyzer_;
  Collector collector_;
};

}  // namespace sdk
