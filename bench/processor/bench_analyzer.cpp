// The analyzer pair's costs.
//
// - BM_CollectorHop/<frames>: one collector call carrying one hop (48 kHz, FFT 960, hop 480:
//   a 10 ms hop) with a ring of <frames> frames; the counter "hop_fraction" is the time per hop
//   over the hop's 10 ms (lower is better). The snapshot copy grows with the ring.
// - BM_RingPublishInPlace / BM_RingPublishViaStaging: the snapshot publication alone, written
//   straight into the triple buffer's writer slot against the former staging copy followed by
//   the slot copy. Their ratio is the saving.
// - BM_AnalyzeScripted/<frames>: an analysis with a runner that does nothing: the analyzer's
//   own overhead around the network (snapshot read, checks, statistics).

#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <vector>

#include "../../tests/processor/analyzer_test_runner.h"
#include "dsp/ring.h"
#include "processor/analyzer_pair.h"

namespace {

constexpr std::size_t kBins = 481;

processor::AnalyzerPair make_pair(std::size_t frames) {
  auto log = std::make_shared<support::AnalysisLog>();
  log->keep_input = false;
  auto created = processor::create_analyzer_pair(
      support::scripted_analysis(support::analysis_metadata(48000, 960, 480, frames, 1), log));
  return std::move(created).value();
}

void BM_CollectorHop(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  auto pair = make_pair(frames);
  if (!pair.collector->initialize(48000, 480, false)) {
    state.SkipWithError("collector refused the configuration");
    return;
  }
  std::vector<float> block(480);
  std::size_t t = 0;
  // Fill the ring first: the copy is largest once every frame holds values.
  for (std::size_t i = 0; i < frames; ++i) (void)pair.collector->buffer(block);
  for (auto _ : state) {
    for (float& v : block) v = 0.1f * std::sin(0.01f * static_cast<float>(t++ % 100000));
    benchmark::DoNotOptimize(pair.collector->buffer(block));
    benchmark::ClobberMemory();
  }
  state.counters["hop_fraction"] =
      benchmark::Counter(0.010 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["snapshot_MB"] = static_cast<double>(frames * kBins * sizeof(std::complex<float>)) / 1e6;
}
BENCHMARK(BM_CollectorHop)->Arg(100)->Arg(500)->Arg(1000)->Arg(3000)->Unit(benchmark::kMicrosecond);

void BM_RingPublishInPlace(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  auto [ring, reader] = dsp::Ring<std::complex<float>>::create(frames * kBins);
  std::vector<std::complex<float>> frame(kBins, {0.5f, 0.25f});
  for (std::size_t i = 0; i <= frames; ++i) ring.push(frame);
  for (auto _ : state) {
    ring.publish();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RingPublishInPlace)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMicrosecond);

// The former way: build the snapshot in a staging record, then copy it into the slot.
void BM_RingPublishViaStaging(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  const std::size_t c = frames * kBins;
  dsp::Snapshot<std::complex<float>> staging{std::vector<std::complex<float>>(c), 0};
  auto [writer, reader] = common::make_triple_buffer(staging);
  std::vector<std::complex<float>> storage(c, {0.5f, 0.25f});
  const std::size_t start = kBins;  // a wrapped ring: two pieces
  for (auto _ : state) {
    std::copy_n(storage.data() + start, c - start, staging.data.data());
    std::copy_n(storage.data(), start, staging.data.data() + (c - start));
    staging.count = c;
    writer.publish(staging);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RingPublishViaStaging)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMicrosecond);

void BM_AnalyzeScripted(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  auto pair = make_pair(frames);
  for (auto _ : state) {
    auto r = pair.analyzer->analyze();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AnalyzeScripted)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
