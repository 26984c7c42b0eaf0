// The floor under the weight-bound products. One hop of DFN-48k reads every GRU weight once
// (five layers of width 256: ten [256, 768] matrices, 7.5 MB), more than a core's second-level
// cache holds, so the per-hop GEMVs stream their weights from the shared last-level cache. This
// compares, on the same bytes and in one run:
//   - BM_StreamRead: a plain sequential read (the floor a GEMV over those weights can reach);
//   - BM_StreamReadPrefetched: the same with a software prefetch 512 bytes ahead;
//   - BM_GruGemv: the GEMM routine on the products of a GRU step (x [1, 256] times each matrix,
//     as matmul hands them over), cycling through the same matrices.
// GEMV time / stream-read time is how far the kernel is from the bandwidth floor; weights per
// hop / stream bandwidth is the least time per hop any f32 kernel on one core can take.

#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <cstddef>
#include <random>
#include <vector>

#include "tarvo/gemm/sgemm.h"

namespace {

constexpr std::size_t kRows = 256, kCols = 768;  // one GRU weight matrix, hidden 256

struct Weights {
  std::vector<std::vector<float>> matrices;
  explicit Weights(std::size_t count) : matrices(count, std::vector<float>(kRows * kCols)) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-0.06f, 0.06f);
    for (auto& m : matrices)
      for (auto& x : m) x = d(rng);
  }
  std::int64_t bytes() const {
    return static_cast<std::int64_t>(matrices.size() * kRows * kCols * sizeof(float));
  }
};

template <bool kPrefetch>
float stream_sum(const float* p, std::size_t n) {
  // Eight independent sums so that the loads, not the adds, set the pace.
  __m128 s[8];
  for (auto& v : s) v = _mm_setzero_ps();
  for (std::size_t i = 0; i + 32 <= n; i += 32) {
    if constexpr (kPrefetch) {
      _mm_prefetch(reinterpret_cast<const char*>(p + i + 128), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(p + i + 144), _MM_HINT_T0);
    }
    for (int u = 0; u < 8; ++u) s[u] = _mm_add_ps(s[u], _mm_loadu_ps(p + i + 4 * u));
  }
  for (int u = 1; u < 8; ++u) s[0] = _mm_add_ps(s[0], s[u]);
  return _mm_cvtss_f32(s[0]);
}

template <bool kPrefetch>
void BM_StreamRead(benchmark::State& state) {
  const Weights w(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    for (const auto& m : w.matrices) benchmark::DoNotOptimize(stream_sum<kPrefetch>(m.data(), m.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w.bytes());
}

void BM_GruGemv(benchmark::State& state) {
  const Weights w(static_cast<std::size_t>(state.range(0)));
  std::vector<float> x(kRows, 0.5f), y(kCols);
  const auto cols = static_cast<std::ptrdiff_t>(kCols), rows = static_cast<std::ptrdiff_t>(kRows);
  for (auto _ : state) {
    for (const auto& m : w.matrices) {
      // y [1, 768] = x [1, 256] x W [256, 768], row-major: matmul passes y^T = W^T x^T.
      tarvo::gemm::sgemm({kCols, 1, kRows, y.data(), 1, cols, {m.data(), 1, cols}, {x.data(), 1, rows}});
      benchmark::DoNotOptimize(y.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w.bytes());
}

// Matrix counts: one GRU layer (w_ih and w_hh, 1.5 MB) and DFN-48k's five layers (7.5 MB).
void sizes(benchmark::internal::Benchmark* b) {
  b->ArgName("matrices")->Arg(2)->Arg(10)->Unit(benchmark::kMicrosecond);
  // The machine is shared: the fastest of several repetitions is the figure to compare.
  b->Repetitions(5)->ReportAggregatesOnly(true)->ComputeStatistics("min", [](const std::vector<double>& v) {
    double m = v.front();
    for (double x : v) m = x < m ? x : m;
    return m;
  });
}

}  // namespace

BENCHMARK_TEMPLATE(BM_StreamRead, false)->Name("BM_StreamRead")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_StreamRead, true)->Name("BM_StreamReadPrefetched")->Apply(sizes);
BENCHMARK(BM_GruGemv)->Apply(sizes);
