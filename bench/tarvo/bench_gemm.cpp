// matmul on the engine's product shapes (M x K x N: activations [M, K] times weights [K, N] into
// a row-major [M, N]) against OpenBLAS's single-threaded cblas_sgemm and a naive triple loop,
// then the GEMM routine at each SIMD level. Report ratios of one run (the _min rows: the machine
// is shared, the fastest repetition is the comparable figure).

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstddef>
#include <random>
#include <vector>

#include "tarvo/gemm/sgemm.h"
#include "tarvo/simd/level.h"
#include "tarvo/tensor/ops/matmul.h"

extern "C" void openblas_set_num_threads(int);

namespace {

struct Operands {
  std::size_t m, k, n;
  std::vector<float> a, b, c;
  Operands(std::size_t m_, std::size_t k_, std::size_t n_)
      : m(m_), k(k_), n(n_), a(m_ * k_), b(k_ * n_), c(m_ * n_) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (auto& x : a) x = d(rng);
    for (auto& x : b) x = d(rng);
  }
};

Operands make(const benchmark::State& state) {
  return Operands(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)),
                  static_cast<std::size_t>(state.range(2)));
}

void set_flops(benchmark::State& state, const Operands& o) {
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * static_cast<double>(o.m * o.k * o.n),
                         benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}

// The problem as matmul hands it over for a row-major destination: C^T = B^T A^T.
tarvo::gemm::Problem transposed_problem(Operands& o) {
  const auto K = static_cast<std::ptrdiff_t>(o.k), N = static_cast<std::ptrdiff_t>(o.n);
  return {o.n, o.m, o.k, o.c.data(), 1, N, {o.b.data(), 1, N}, {o.a.data(), 1, K}};
}

void BM_Ours(benchmark::State& state, tarvo::SimdLevel level) {
  if (static_cast<int>(level) > static_cast<int>(tarvo::simd::detected_level())) {
    state.SkipWithError("level not available");
    return;
  }
  Operands o = make(state);
  const tarvo::gemm::Problem p = transposed_problem(o);
  for (auto _ : state) {
    tarvo::gemm::sgemm_at(level, p);
    benchmark::DoNotOptimize(o.c.data());
    benchmark::ClobberMemory();
  }
  set_flops(state, o);
}

// The engine's entry point on tensors: x [M, K] times a weight [K, N] into [M, N].
void BM_Matmul(benchmark::State& state) {
  Operands o = make(state);
  const tarvo::Tensor x =
      tarvo::Tensor::from_raw_parts(o.a.data(), o.a.size(), 2, tarvo::Shape{{1, 1, o.m, o.k}},
                                    tarvo::Shape{{o.m * o.k, o.m * o.k, o.k, 1}});
  const tarvo::Tensor w =
      tarvo::Tensor::from_raw_parts(o.b.data(), o.b.size(), 2, tarvo::Shape{{1, 1, o.k, o.n}},
                                    tarvo::Shape{{o.k * o.n, o.k * o.n, o.n, 1}});
  tarvo::TensorMut y =
      tarvo::TensorMut::from_raw_parts(o.c.data(), o.c.size(), 2, tarvo::Shape{{1, 1, o.m, o.n}},
                                       tarvo::Shape{{o.m * o.n, o.m * o.n, o.n, 1}});
  for (auto _ : state) {
    tarvo::matmul(x, w, y);
    benchmark::DoNotOptimize(o.c.data());
    benchmark::ClobberMemory();
  }
  set_flops(state, o);
}

void BM_OpenBlas(benchmark::State& state) {
  openblas_set_num_threads(1);
  Operands o = make(state);
  const auto m = static_cast<int>(o.m), k = static_cast<int>(o.k), n = static_cast<int>(o.n);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, o.a.data(), k, o.b.data(), n, 0.0f,
                o.c.data(), n);
    benchmark::DoNotOptimize(o.c.data());
    benchmark::ClobberMemory();
  }
  set_flops(state, o);
}

void BM_Naive(benchmark::State& state) {
  Operands o = make(state);
  for (auto _ : state) {
    for (std::size_t i = 0; i < o.m; ++i)
      for (std::size_t j = 0; j < o.n; ++j) {
        float s = 0.0f;
        for (std::size_t p = 0; p < o.k; ++p) s += o.a[i * o.k + p] * o.b[p * o.n + j];
        o.c[i * o.n + j] = s;
      }
    benchmark::DoNotOptimize(o.c.data());
    benchmark::ClobberMemory();
  }
  set_flops(state, o);
}

void shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"M", "K", "N"});
  // The machine is shared: the fastest of several repetitions is the figure to compare.
  b->Repetitions(5)->ReportAggregatesOnly(true)->ComputeStatistics("min", [](const std::vector<double>& v) {
    double m = v.front();
    for (double x : v) m = x < m ? x : m;
    return m;
  });
  for (auto s : {std::vector<long>{1, 256, 768},
                 {1, 512, 1536},
                 {4, 256, 768},
                 {64, 144, 96},
                 {96, 32, 320},
                 {16, 481, 32},
                 {32, 288, 64},
                 {256, 256, 256},
                 // FE-16k's convolutions: 44, 132 and 16 output channels.
                 {16, 44, 44},
                 {16, 44, 132},
                 {40, 64, 16}})
    b->Args(s);
}

BENCHMARK(BM_Matmul)->Apply(shapes);
BENCHMARK(BM_OpenBlas)->Apply(shapes);
BENCHMARK(BM_Naive)->Apply(shapes);
BENCHMARK_CAPTURE(BM_Ours, avx512, tarvo::SimdLevel::Avx512)->Apply(shapes);
BENCHMARK_CAPTURE(BM_Ours, avx2, tarvo::SimdLevel::Avx2)->Apply(shapes);
BENCHMARK_CAPTURE(BM_Ours, sse42, tarvo::SimdLevel::Sse42)->Apply(shapes);
BENCHMARK_CAPTURE(BM_Ours, scalar, tarvo::SimdLevel::None)->Apply(shapes);

}  // namespace
