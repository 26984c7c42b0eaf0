// The depthwise kernels at each SIMD level against the scalar form, on feature-map sizes of the
// reference models (64 channels, 4 time rows, 96 or 481 frequency columns).

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tarvo/simd/depthwise.h"
#include "tarvo/simd/level.h"

namespace {

using tarvo::conv2d::DepthwiseKernel;

// Times one depthwise kernel at one SIMD level. LEVELS registers each kernel at four levels, and
// args crosses two widths with two column strides. The function derives the shapes from these and
// fills input and weights from a fixed seed, so the levels of a given case work on identical data.
// A level above the detected one is still registered but skips itself when run.
void BM_Depthwise(benchmark::State& state, tarvo::SimdLevel level, DepthwiseKernel kernel) {
  if (static_cast<int>(level) > static_cast<int>(tarvo::simd::detected_level())) {
    state.SkipWithError("level not available");
    return;
  }
  const std::size_t C = 64, H = 4, W = static_cast<std::size_t>(state.range(0));
  const std::size_t sw = static_cast<std::size_t>(state.range(1));
  const std::size_t kh = kernel == DepthwiseKernel::K3x3 ? 3 : 1,
                    kw = kernel == DepthwiseKernel::K1x1 ? 1 : 3;
  const std::size_t ph = kh / 2, pw = kw / 2;
  // Half-kernel padding keeps all 4 rows, and at stride 1 all columns. At stride 2 with a 3-wide
  // kernel, 96 columns give (96 + 2 - 3) / 2 + 1 = 48, and 481 give 241.
  const std::size_t oh = H + 2 * ph - kh + 1, ow = (W + 2 * pw - kw) / sw + 1;
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  // One kh x kw filter per channel, with no cross-channel weights: 64 * 9 = 576 values for 3x3.
  std::vector<float> in(C * H * W), wt(C * kh * kw), out(C * oh * ow);
  for (auto& x : in) x = d(rng);
  for (auto& x : wt) x = d(rng);
  for (auto _ : state) {
    tarvo::conv2d::depthwise_at(level, kernel, in, {C, H, W}, wt, out, {C, oh, ow}, {1, sw}, {ph, pw});
    benchmark::DoNotOptimize(out.data());
  }
}

// The order must match range(0) and range(1) in BM_Depthwise.
void args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"W", "stride_w"});
  for (long w : {96, 481})
    for (long s : {1, 2}) b->Args({w, s});
}

#define LEVELS(kernel, name)                                                                     \
  BENCHMARK_CAPTURE(BM_Depthwise, name##_avx512, tarvo::SimdLevel::Avx512, kernel)->Apply(args); \
  BENCHMARK_CAPTURE(BM_Depthwise, name##_avx2, tarvo::SimdLevel::Avx2, kernel)->Apply(args);     \
  BENCHMARK_CAPTURE(BM_Depthwise, name##_sse42, tarvo::SimdLevel::Sse42, kernel)->Apply(args);   \
  BENCHMARK_CAPTURE(BM_Depthwise, name##_scalar, tarvo::SimdLevel::None, kernel)->Apply(args);

LEVELS(DepthwiseKernel::K3x3, k3x3)
LEVELS(DepthwiseKernel::K1x3, k1x3)
LEVELS(DepthwiseKernel::K1x1, k1x1)

}  // namespace
