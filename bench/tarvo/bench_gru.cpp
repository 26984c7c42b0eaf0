// One GRU step (T = 1, hidden 256, input 256) with one and two layers at each SIMD level, and the
// gate kernel alone per level.

#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <vector>

#include "tarvo/arena/arenas.h"
#include "tarvo/layers/gru.h"
#include "tarvo/simd/gru_gates.h"
#include "tarvo/simd/level.h"

namespace {

using tarvo::Shape;
using tarvo::Tensor;
using tarvo::TensorMut;

// Times a GRU step through the layer object and the gate kernel by itself, with the SIMD level
// pinned for the length of one benchmark. Each benchmark forces its level, builds inputs from a
// fixed seed outside the timed loop, runs, and then clears the forced level so that the next case
// does not inherit it. The hidden state is carried from one iteration into the next rather than
// reset, so successive iterations form a running sequence.
constexpr std::size_t kHidden = 256;

// The generator is reseeded on each call, so equal sizes and scales give equal values: w_ih and
// w_hh in BM_GruStep hold the same numbers, in both layers.
std::vector<float> random_values(std::size_t n, float scale) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// On false the benchmark is already marked as skipped and the caller must return at once; on true
// the caller owes a clear_forced_level call at its end.
bool force(benchmark::State& state, tarvo::SimdLevel level) {
  if (!tarvo::simd::testing::force_level(level)) {
    state.SkipWithError("level not available");
    return false;
  }
  return true;
}

void BM_GruStep(benchmark::State& state, tarvo::SimdLevel level) {
  if (!force(state, level)) return;
  const auto layers = static_cast<std::size_t>(state.range(0));
  const std::size_t H = kHidden, F = kHidden;
  std::vector<std::vector<float>> w_ih, w_hh, bias;
  for (std::size_t l = 0; l < layers; ++l) {
    w_ih.push_back(random_values(F * 3 * H, 0.06f));
    w_hh.push_back(random_values(H * 3 * H, 0.06f));
    bias.push_back(random_values(3 * H, 0.1f));
  }
  tarvo::GruParams params;
  for (std::size_t l = 0; l < layers; ++l) {
    // Two-dimensional data sits in the last two of four slots, row-major. For r = 256 and c = 768
    // a row step is 768 floats and the unit outer dimensions carry the full 196608.
    auto mat = [](const std::vector<float>& v, std::size_t r, std::size_t c) {
      return Tensor::from_raw_parts(v.data(), v.size(), 2, Shape{{1, 1, r, c}}, Shape{{r * c, r * c, c, 1}});
    };
    auto vec = [](const std::vector<float>& v) {
      return std::optional<Tensor>(Tensor::from_raw_parts(v.data(), v.size(), 1, Shape{{1, 1, 1, v.size()}},
                                                          Shape{{v.size(), v.size(), v.size(), 1}}));
    };
    params.layers[l] =
        tarvo::GruLayerParams{mat(w_ih[l], F, 3 * H), mat(w_hh[l], H, 3 * H), vec(bias[l]), vec(bias[l])};
  }
  const tarvo::Gru gru = *tarvo::Gru::create({F, H, layers, false, true}, params);
  tarvo::Arenas arenas(1 << 16, 1 << 18, 1 << 16);
  const std::vector<float> input = random_values(F, 1.0f);
  std::optional<TensorMut> hidden;
  for (auto _ : state) {
    // forward takes x by move, so a new tensor is needed per step. It starts uninitialized, and
    // the copy below fills all F values before use.
    TensorMut x = TensorMut::temporary_uninit(arenas, {1, F});
    std::copy(input.begin(), input.end(), x.data());
    // hidden is empty on the first step and holds the previous step's returned state afterwards.
    auto [out, st] = gru.forward(arenas, std::move(x), std::move(hidden));
    hidden = std::move(st);
    benchmark::DoNotOptimize(out.data());
  }
  tarvo::simd::testing::clear_forced_level();
}

void BM_GruGates(benchmark::State& state, tarvo::SimdLevel level) {
  if (!force(state, level)) return;
  const std::size_t H = kHidden;
  const auto gx = random_values(3 * H, 4.0f), gh = random_values(3 * H, 4.0f), b = random_values(3 * H, 0.5f);
  std::vector<float> h = random_values(H, 1.0f);
  for (auto _ : state) {
    tarvo::gru_gates(gx, gh, tarvo::GruBiasPair{b, b}, h, H);
    benchmark::DoNotOptimize(h.data());
  }
  tarvo::simd::testing::clear_forced_level();
}

// FE-16k's RNN-former shape: 16 sub-band rows of 44 units, so every row ends in a partial vector.
void BM_GruGatesRows(benchmark::State& state, tarvo::SimdLevel level) {
  if (!force(state, level)) return;
  // 44 floats are 2 x 16 + 12 at sixteen lanes, 5 x 8 + 4 at eight, and exactly 11 x 4 at four.
  const std::size_t rows = 16, H = 44;
  // The gate inputs have 3 * H values per row, 2112 in all, while the 132 bias values are shared
  // by the 16 rows.
  const auto gx = random_values(rows * 3 * H, 4.0f), gh = random_values(rows * 3 * H, 4.0f),
             b = random_values(3 * H, 0.5f);
  std::vector<float> h = random_values(rows * H, 1.0f);
  for (auto _ : state) {
    tarvo::gru_gates(gx, gh, tarvo::GruBiasPair{b, b}, h, H);
    benchmark::DoNotOptimize(h.data());
  }
  tarvo::simd::testing::clear_forced_level();
}

void args(benchmark::internal::Benchmark* b) { b->ArgName("layers")->Arg(1)->Arg(2); }

BENCHMARK_CAPTURE(BM_GruStep, avx512, tarvo::SimdLevel::Avx512)->Apply(args);
BENCHMARK_CAPTURE(BM_GruStep, avx2, tarvo::SimdLevel::Avx2)->Apply(args);
BENCHMARK_CAPTURE(BM_GruStep, sse42, tarvo::SimdLevel::Sse42)->Apply(args);
BENCHMARK_CAPTURE(BM_GruStep, scalar, tarvo::SimdLevel::None)->Apply(args);
BENCHMARK_CAPTURE(BM_GruGates, avx512, tarvo::SimdLevel::Avx512);
BENCHMARK_CAPTURE(BM_GruGates, avx2, tarvo::SimdLevel::Avx2);
BENCHMARK_CAPTURE(BM_GruGates, sse42, tarvo::SimdLevel::Sse42);
BENCHMARK_CAPTURE(BM_GruGates, scalar, tarvo::SimdLevel::None);
BENCHMARK_CAPTURE(BM_GruGatesRows, avx512, tarvo::SimdLevel::Avx512);
BENCHMARK_CAPTURE(BM_GruGatesRows, avx2, tarvo::SimdLevel::Avx2);
BENCHMARK_CAPTURE(BM_GruGatesRows, sse42, tarvo::SimdLevel::Sse42);
BENCHMARK_CAPTURE(BM_GruGatesRows, scalar, tarvo::SimdLevel::None);

}  // namespace
