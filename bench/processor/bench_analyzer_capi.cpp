// zel_analyzer_analyze_buffered for each analysis network, through libzel, with models written by
// the model writer (16 kHz, 257 bins, 312 frames = 5 s). "rtf" is the analysis time over the
// 5 s of audio it scores; BM_CollectorBuffer is the collector's cost per 16 ms hop for the same
// models ("hop_fraction": time over the hop).

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "zel.h"

namespace {

// Times the two sides of the analyzer interface in libzel: analysing a buffer that is already
// full, and feeding the collector one hop. open_pair() loads the model, creates and initializes
// the pair and fills the buffer, all before the timed loop. Pair owns both handles and releases
// them when the benchmark returns, also after open_pair() has failed.
struct Pair {
  ZelCollectorHandle* collector = nullptr;
  ZelAnalyzerHandle* analyzer = nullptr;
  ~Pair() {
    zel_collector_destroy(collector);
    zel_analyzer_destroy(analyzer);
  }
};

bool open_pair(benchmark::State& state, const char* file, Pair& pair) {
  ZelModelHandle* model = nullptr;
  const std::string path = std::string(ZEL_BENCH_FIXTURES) + "/" + file;
  if (zel_model_create_from_file(&model, path.c_str()) != ZelErrorCode_Success) {
    state.SkipWithError("model file missing");
    return false;
  }
  const ZelErrorCode status = zel_analyzer_pair_create(&pair.collector, &pair.analyzer, model);
  // The model handle is released before the status is checked, so success and failure both free
  // it. The pair is used from here on without it.
  zel_model_destroy(model);
  if (status != ZelErrorCode_Success) {
    state.SkipWithError("no analyzer for this model in this build");
    return false;
  }
  if (zel_collector_initialize(pair.collector, 16000, 256, false) != ZelErrorCode_Success) {
    state.SkipWithError("collector refused the configuration");
    return false;
  }
  std::vector<float> block(256);
  // 400 hops of 256 samples are 6.4 s of audio, more than the 312 frames (4.992 s) that an
  // analysis covers.
  for (int n = 0; n < 400; ++n) {
    // The sine's phase runs on across blocks: block 1 starts at sample 256, so there is no jump at
    // the border.
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = 0.3f * std::sin(0.05f * static_cast<float>(static_cast<std::size_t>(n) * 256 + i));
    (void)zel_collector_buffer(pair.collector, block.data(), block.size());
  }
  return true;
}

void BM_AnalyzeBuffered(benchmark::State& state, const char* file) {
  Pair pair;
  if (!open_pair(state, file, pair)) return;
  ZelAnalysisResult result{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(zel_analyzer_analyze_buffered(pair.analyzer, &result));
    benchmark::ClobberMemory();
  }
  // Each analysis counts as 312 * 0.016 = 4.992 s of audio, where 0.016 is 256 / 16000.
  state.counters["rtf"] = benchmark::Counter(312.0 * 0.016 * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CollectorBuffer(benchmark::State& state, const char* file) {
  Pair pair;
  if (!open_pair(state, file, pair)) return;
  std::vector<float> block(256);
  std::size_t t = 0;
  for (auto _ : state) {
    // The modulo keeps the sine's argument below 1000, however many iterations run.
    for (float& v : block) v = 0.1f * std::sin(0.01f * static_cast<float>(t++ % 100000));
    benchmark::DoNotOptimize(zel_collector_buffer(pair.collector, block.data(), block.size()));
    benchmark::ClobberMemory();
  }
  // 1000 calls in 0.08 s cover 16 s of audio: the rate 200 inverts to 0.005 of a hop.
  state.counters["hop_fraction"] =
      benchmark::Counter(0.016 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(BM_AnalyzeBuffered, ObservabilityUnet, "unet.zelmodel")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnalyzeBuffered, SondrelCrnn, "crnn.zelmodel")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CollectorBuffer, ObservabilityUnet, "unet.zelmodel")->Unit(benchmark::kMicrosecond);

}  // namespace
