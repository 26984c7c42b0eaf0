/*
 * Scores audio through a C collector and analyzer that one call creates as a pair: samples go in
 * through the collector, results come out of the analyzer. A file analysis initializes the
 * collector once, then for each window resets the analyzer, buffers the blocks and asks for one
 * result. The first error returned ends the analysis, and the results gathered so far are dropped.
 */
#include "sdk/analyzer.h"

#include <algorithm>
#include <cstring>

#include "sdk/model.h"

namespace sdk {

Outcome Collector::initialize(std::uint32_t sample_rate, std::size_t block_size, bool variable_block_size) {
  auto initialized =
      outcome_of(zel_collector_initialize(handle_.get(), sample_rate, block_size, variable_block_size));
  // A failed call leaves the flag as it was, so only a success opens buffer().
  if (initialized) initialized_ = true;
  return initialized;
}

Outcome Collector::buffer(const float* audio, std::size_t num_frames) {
  if (!initialized_) return ZelError::from(ZelErrorCode_NotInitialized);
  return outcome_of(zel_collector_buffer(handle_.get(), audio, num_frames));
}

void Analyzer::reset() { expect_success(zel_analyzer_reset(handle_.get()), "zel_analyzer_reset"); }

Result<ZelAnalysisResult> Analyzer::analyze_buffered() {
  ZelAnalysisResult result{};
  if (auto analyzed = outcome_of(zel_analyzer_analyze_buffered(handle_.get(), &result)); !analyzed)
    return std::move(analyzed).error();
  return result;
}

void Analyzer::terminate_session() {
  expect_success(zel_analyzer_terminate_session(handle_.get()), "zel_analyzer_terminate_session");
}

Result<AnalyzerPair> analyzer_pair(const ZelModelHandle* model) {
  zel_set_sdk_wrapper_id(2);
  // Both start null so the checks after creation can detect a success that filled in no handle.
  ZelCollectorHandle* collector = nullptr;
  ZelAnalyzerHandle* analyzer = nullptr;
  if (auto created = outcome_of(zel_analyzer_pair_create(&collector, &analyzer, model)); !created)
    return std::move(created).error();
  AnalyzerPair pair{Collector(collector), Analyzer(analyzer)};  // owned before any check
  if (collector == nullptr) null_result("collector pointer");
  if (analyzer == nullptr) null_result("analyzer pointer");
  return pair;
}

Result<std::vector<ZelAnalysisResult>> FileAnalyzer::analyze(const float* audio, std::size_t length,
                                                             std::uint32_t sample_rate,
                                                             std::optional<std::size_t> step_samples) {
  const auto unsupported = [] { return ZelError::from(ZelErrorCode_AudioConfigUnsupported); };
  if (sample_rate == 0) return unsupported();
  const std::uint64_t window = 5 * std::uint64_t{sample_rate};
  const std::uint64_t step = step_samples.value_or(window);
  // An explicit 0 is not replaced by the default, and it would divide by zero in the window count.
  if (step == 0) return unsupported();
  const std::size_t block = optimal_block_size(model_, sample_rate);
  // A zero block would never advance p, and the feeding loop would not end.
  if (block == 0) return unsupported();
  if (auto initialized = collector_.initialize(sample_rate, block, false); !initialized)
    return std::move(initialized).error();

  // At 16000 Hz a window is 80000 samples; with the default step, 200000 samples give 120000 /
  // 80000 + 1 = 2 windows, starting at 0 and 80000. Audio no longer than a window, even empty,
  // gives one.
  const std::uint64_t windows = length > window ? (length - window) / step + 1 : 1;
  std::vector<ZelAnalysisResult> results;
  results.reserve(windows);
  std::vector<float> padded;  // a block that runs past the end of the audio, zero-filled
  for (std::uint64_t w = 0; w < windows; ++w) {
    const std::uint64_t start = w * step;  // at most length - window: no overflow
    analyzer_.reset();
    // Only whole blocks are fed, so the last may reach past the window: 80000 samples in blocks of
    // 480 take 167 blocks, or 80160 samples.
    for (std::uint64_t p = start; p - start < window;) {
      std::uint64_t end = 0;
      if (__builtin_add_overflow(p, std::uint64_t{block}, &end)) return unsupported();
      const float* samples = nullptr;
      if (end <= length) {
        samples = audio + p;
      } else {
        padded.assign(block, 0.0f);
        // Past the end, length - p would wrap around; such a block stays all zeros.
        if (p < length) std::memcpy(padded.data(), audio + p, (length - p) * sizeof(float));
        samples = padded.data();
      }
      if (auto buffered = collector_.buffer(samples, block); !buffered) return std::move(buffered).error();
      p = end;
    }
    auto result = analyzer_.analyze_buffered();
    if (!result.ok()) return std::move(result).error();
    results.push_back(result.value());
  }
  return results;
}

}  // namespace sdk
