// How far one hop of an enhancement processor is from the weight-streaming floor. A network of
// DFN-48k's size reads every weight once per hop, and its weights (9.4 MB) do not fit a core's
// second-level cache, so no f32 implementation can take less per hop than one sequential read of
// the model's bytes. In one run, alternating blocks of each so that both see the same machine:
//   - a hop: the processor through the C interface at the model's rate, one hop per block;
//   - the floor: a plain vectorised sum over the model file's floats (read into memory once).
// Counters: hop_us and floor_us (mean per hop) and ratio = hop / floor, the figure to watch.
//
// The model is DFN-48k written by the model writer (bench/networks/gen_enhancement_models.py);
// ZEL_BENCH_MODEL names another file.

#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capi_processor.h"

namespace {

std::string model_path() {
  const char* path = std::getenv("ZEL_BENCH_MODEL");
  if (path != nullptr && *path != '\0') return path;
  return std::string(ZEL_BENCH_MODELS_DIR) + "/DFN-48k.zelmodel";
}

// The file's bytes as floats (a trailing partial float is dropped): what streaming the weights
// once costs does not depend on which bytes are weights.
std::vector<float> file_floats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> floats(bytes.size() / sizeof(float));
  if (!floats.empty()) std::memcpy(floats.data(), bytes.data(), floats.size() * sizeof(float));
  return floats;
}

// Eight independent sums so that the loads, not the adds, set the pace.
float stream_sum(const float* p, std::size_t n) {
  __m128 s[8];
  for (auto& v : s) v = _mm_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (int u = 0; u < 8; ++u) s[u] = _mm_add_ps(s[u], _mm_loadu_ps(p + i + 4 * u));
  for (int u = 1; u < 8; ++u) s[0] = _mm_add_ps(s[0], s[u]);
  float tail = 0.0f;
  for (; i < n; ++i) tail += p[i];
  return _mm_cvtss_f32(s[0]) + tail;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_HopAgainstFloor(benchmark::State& state) {
  const std::string path = model_path();
  const std::vector<float> floats = file_floats(path);
  if (floats.empty()) {
    state.SkipWithError(("cannot read " + path).c_str());
    return;
  }
  bench::CapiProcessor p(path, 0, false);
  if (!p.ok()) {
    state.SkipWithError(p.skip_reason().c_str());
    return;
  }
  // Each iteration is a block of hops followed by as many streams of the file: long enough that
  // the caches settle into each side's own working set, short enough to alternate often.
  constexpr int kPerBlock = 16;
  double hop_seconds = 0.0, floor_seconds = 0.0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int h = 0; h < kPerBlock; ++h) {
      benchmark::DoNotOptimize(p.process_block());
      benchmark::ClobberMemory();
    }
    const double hops = seconds_since(start);
    start = Clock::now();
    for (int h = 0; h < kPerBlock; ++h) benchmark::DoNotOptimize(stream_sum(floats.data(), floats.size()));
    floor_seconds += seconds_since(start);
    hop_seconds += hops;
    state.SetIterationTime(hops);
  }
  const double count = static_cast<double>(state.iterations()) * kPerBlock;
  state.counters["hop_us"] = hop_seconds / count * 1e6;
  state.counters["floor_us"] = floor_seconds / count * 1e6;
  state.counters["ratio"] = hop_seconds / floor_seconds;
  state.counters["rtf"] = hop_seconds / (count * static_cast<double>(p.block()) / p.rate());
  state.counters["model_MB"] = static_cast<double>(floats.size() * sizeof(float)) / 1e6;
  state.SetLabel(p.label());
}

// The machine is shared: the smallest of several repetitions is the figure to compare.
BENCHMARK(BM_HopAgainstFloor)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0)
    ->Repetitions(5)
    ->ComputeStatistics("min", [](const std::vector<double>& v) {
      double m = v.front();
      for (double x : v) m = x < m ? x : m;
      return m;
    });

}  // namespace
