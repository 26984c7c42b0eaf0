// The exponential kernels (exp, sigmoid, SiLU, tanh) at each SIMD level against the loops they
// replace: the scalar form once per value (expf, or the activation's formula on it), as the
// flat runs of the activations did before. 4096 values in [-10, 10] (no value needs libm's
// out-of-range answers). Compare the "ns_per_value" counters of one run:
// BM_ScalarLoop/<function> is the before, BM_ExpKernel/<function>/<level> the after.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tarvo/simd/activation_fn.h"
#include "tarvo/simd/exp_kernels.h"
#include "tarvo/simd/level.h"
#include "tarvo/tensor/ops/activations.h"

namespace {

using tarvo::ExpFunction;
using tarvo::SimdLevel;

constexpr std::size_t kValues = 4096;

std::vector<float> inputs() {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-10.0f, 10.0f);
  std::vector<float> v(kValues);
  for (float& x : v) x = d(rng);
  return v;
}

void per_value(benchmark::State& state) {
  const double values = static_cast<double>(state.iterations()) * static_cast<double>(kValues);
  state.counters["ns_per_value"] =
      benchmark::Counter(values * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The scalar form inlined into a plain loop, as in the flat runs before the kernels.
template <ExpFunction F>
void BM_ScalarLoop(benchmark::State& state) {
  const std::vector<float> x = inputs();
  std::vector<float> y(kValues);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kValues; ++i) {
      if constexpr (F == ExpFunction::Exp) {
        y[i] = std::exp(x[i]);
      } else if constexpr (F == ExpFunction::Sigmoid) {
        y[i] = tarvo::activation_fn::sigmoid(x[i]);
      } else if constexpr (F == ExpFunction::SiLU) {
        y[i] = tarvo::activation_fn::silu(x[i]);
      } else {
        y[i] = tarvo::activation_fn::tanh(x[i]);
      }
    }
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  per_value(state);
}

void BM_ExpKernel(benchmark::State& state, ExpFunction f, SimdLevel level) {
  if (static_cast<int>(level) > static_cast<int>(tarvo::simd::detected_level())) {
    state.SkipWithError("level not available");
    return;
  }
  const std::vector<float> x = inputs();
  std::vector<float> y(kValues);
  const tarvo::ExpForm form = tarvo::simd::exp_form();
  for (auto _ : state) {
    tarvo::apply_exp_function_at(level, form, f, x, y);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  per_value(state);
  state.SetLabel(std::string(tarvo::exp_form_name(form)));
}

BENCHMARK(BM_ScalarLoop<ExpFunction::Exp>)->Name("BM_ScalarLoop/exp");
BENCHMARK(BM_ScalarLoop<ExpFunction::Sigmoid>)->Name("BM_ScalarLoop/sigmoid");
BENCHMARK(BM_ScalarLoop<ExpFunction::SiLU>)->Name("BM_ScalarLoop/silu");
BENCHMARK(BM_ScalarLoop<ExpFunction::Tanh>)->Name("BM_ScalarLoop/tanh");

[[maybe_unused]] const bool registered = [] {
  for (const ExpFunction f : tarvo::kExpFunctions) {
    for (const SimdLevel level : {SimdLevel::Avx512, SimdLevel::Avx2, SimdLevel::Sse42, SimdLevel::None}) {
      const std::string name = "BM_ExpKernel/" + std::string(tarvo::exp_function_name(f)) + "/" +
                               std::string(tarvo::simd::level_name(level));
      benchmark::RegisterBenchmark(name.c_str(), BM_ExpKernel, f, level);
    }
  }
  return true;
}();

}  // namespace
