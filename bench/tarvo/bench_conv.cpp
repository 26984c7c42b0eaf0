// Conv2d at the shapes of the DFN-48k reference model (64 channels, one frame
// of 96 or 32 bins, 3x3 and 1x3 kernels, dense and separable) and of FE-16k
// (40 channels, 64 bins), and a grouped Conv1d, against a naive direct loop on
// the same input; Plain layers also against their unfolding and product. Counter GFLOP, shown
// per second: 2 x the multiply-adds of the convolution.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "tarvo/arena/arenas.h"
#include "tarvo/layers/conv1d/conv1d.h"
#include "tarvo/layers/conv2d/conv2d.h"
#include "tarvo/tensor/ops/matmul.h"

namespace {

using tarvo::Conv2dAlgorithm;

std::vector<float> filled(std::size_t n, float phase) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * 0.37f + phase);
  return v;
}

tarvo::Tensor matrix(const std::vector<float>& v, std::size_t rows, std::size_t cols) {
  const tarvo::Shape shape{{1, 1, rows, cols}};
  return tarvo::Tensor::from_raw_parts(v.data(), v.size(), 2, shape, tarvo::contiguous_strides(shape));
}

// One Conv2d layer with its weights and input.
struct Conv2dCase {
  std::size_t c, h, w, o, kh, kw, sh, sw, ph, pw;
  Conv2dAlgorithm alg;

  [[nodiscard]] std::size_t groups() const { return alg == Conv2dAlgorithm::Depthwise ? c : 1; }
  [[nodiscard]] std::size_t cols() const { return c / groups() * kh * kw; }
  [[nodiscard]] std::size_t hout() const { return (h + 2 * ph - kh) / sh + 1; }
  [[nodiscard]] std::size_t wout() const { return (w + 2 * pw - kw) / sw + 1; }
  [[nodiscard]] double flops() const { return 2.0 * static_cast<double>(o * cols() * hout() * wout()); }
};

struct Conv2dRig {
  Conv2dCase k;
  std::vector<float> weight, bias, input;
  tarvo::Tensor weight_t, bias_t;
  tarvo::Conv2d layer;

  explicit Conv2dRig(const Conv2dCase& kc)
      : k(kc),
        weight(filled(kc.o * kc.cols(), 0.1f)),
        bias(filled(kc.o, 0.2f)),
        input(filled(kc.c * kc.h * kc.w, 0.3f)),
        weight_t(matrix(weight, kc.o, kc.cols())),
        bias_t(matrix(bias, 1, kc.o)) {  // [1, O]: O values, read flat
    tarvo::Conv2dConfig cfg;
    cfg.in_channels = k.c;
    cfg.out_channels = k.o;
    cfg.groups = k.groups();
    cfg.kernel_size = {k.kh, k.kw};
    cfg.stride = {k.sh, k.sw};
    cfg.padding = {k.ph, k.pw};
    cfg.algorithm = k.alg;
    auto built = tarvo::Conv2d::create(cfg, weight_t, &bias_t);
    if (!built.ok()) std::abort();
    layer = built.value();
  }

  // The previous layer's output, seen as a borrowed volume (releases nothing).
  tarvo::TensorMut volume() {
    const tarvo::Shape shape{{1, k.c, k.h, k.w}};
    return tarvo::TensorMut::from_raw_parts(input.data(), input.size(), 3, shape,
                                            tarvo::contiguous_strides(shape));
  }

  // Direct convolution, taps outer and output positions inner (the inner loop
  // runs over the columns whose tap falls inside the input, so it has no tests).
  void naive(std::vector<float>& out) const {
    const std::size_t ho = k.hout(), wo = k.wout(), m = k.o / k.c;
    for (std::size_t oc = 0; oc < k.o; ++oc) {
      float* plane = out.data() + oc * ho * wo;
      std::fill(plane, plane + ho * wo, bias[oc]);
      const std::size_t c0 = k.alg == Conv2dAlgorithm::Depthwise ? oc / m : 0;
      const std::size_t cn = k.alg == Conv2dAlgorithm::Depthwise ? 1 : k.c;
      for (std::size_t ci = 0; ci < cn; ++ci) {
        for (std::size_t ky = 0; ky < k.kh; ++ky) {
          for (std::size_t kx = 0; kx < k.kw; ++kx) {
            const float wv = weight[oc * k.cols() + (ci * k.kh + ky) * k.kw + kx];
            // Columns with pw <= ox*sw + kx < W + pw.
            const std::size_t ox0 = kx >= k.pw ? 0 : (k.pw - kx + k.sw - 1) / k.sw;
            const std::size_t ox1 = std::min(wo, (k.w + k.pw - kx + k.sw - 1) / k.sw);
            for (std::size_t oy = 0; oy < ho; ++oy) {
              const std::size_t y = oy * k.sh + ky;
              if (y < k.ph || y - k.ph >= k.h) continue;
              const float* row = input.data() + ((c0 + ci) * k.h + y - k.ph) * k.w;
              float* dst = plane + oy * wo;
              for (std::size_t ox = ox0; ox < ox1; ++ox) dst[ox] += wv * row[ox * k.sw + kx - k.pw];
            }
          }
        }
      }
    }
  }
};

// The naive loop must compute what the layer computes, or its time means nothing.
bool agrees(const std::vector<float>& naive, const tarvo::Tensor& layer_out) {
  if (naive.size() != layer_out.numel()) return false;
  for (std::size_t i = 0; i < naive.size(); ++i) {
    if (std::fabs(naive[i] - layer_out.data()[i]) > 1e-3f * (1.0f + std::fabs(naive[i]))) return false;
  }
  return true;
}

// DFN-48k: the deep-filter path (96 bins) and the ERB path (32 bins). A 3x3
// layer sees three frames and emits one; a 1x3 layer halves the bins.
const Conv2dCase kCases[] = {
    {64, 3, 96, 64, 3, 3, 1, 1, 0, 1, Conv2dAlgorithm::Plain},      // 0 dense 3x3, 96 bins
    {64, 3, 32, 64, 3, 3, 1, 1, 0, 1, Conv2dAlgorithm::Plain},      // 1 dense 3x3, 32 bins
    {64, 1, 96, 64, 1, 3, 1, 2, 0, 1, Conv2dAlgorithm::Plain},      // 2 dense 1x3 /2, 96 bins
    {64, 1, 32, 64, 1, 3, 1, 2, 0, 1, Conv2dAlgorithm::Plain},      // 3 dense 1x3 /2, 32 bins
    {64, 3, 96, 64, 3, 3, 1, 1, 0, 1, Conv2dAlgorithm::Depthwise},  // 4 depthwise 3x3, 96 bins
    {64, 3, 32, 64, 3, 3, 1, 1, 0, 1, Conv2dAlgorithm::Depthwise},  // 5 depthwise 3x3, 32 bins
    {64, 1, 96, 64, 1, 3, 1, 2, 0, 1, Conv2dAlgorithm::Depthwise},  // 6 depthwise 1x3 /2, 96 bins
    {64, 1, 32, 64, 1, 3, 1, 2, 0, 1, Conv2dAlgorithm::Depthwise},  // 7 depthwise 1x3 /2, 32 bins
    {64, 1, 96, 64, 1, 1, 1, 1, 0, 0, Conv2dAlgorithm::Plain},      // 8 pointwise, 96 bins
    {64, 1, 48, 64, 1, 1, 1, 1, 0, 0, Conv2dAlgorithm::Plain},      // 9 pointwise, 48 bins
    // FE-16k: 40 channels over 64 bins of one frame.
    {2, 1, 263, 40, 1, 8, 1, 4, 0, 0, Conv2dAlgorithm::Plain},  // 10 input block, 8 bins /4
    {40, 2, 64, 40, 2, 3, 1, 1, 0, 1, Conv2dAlgorithm::Plain},  // 11 encoder 2x3 (lookahead frame)
    {40, 1, 64, 40, 1, 3, 1, 1, 0, 1, Conv2dAlgorithm::Plain},  // 12 encoder and decoder 1x3
    {80, 1, 64, 40, 1, 1, 1, 1, 0, 0, Conv2dAlgorithm::Plain},  // 13 decoder merge, pointwise
    {40, 1, 71, 24, 1, 8, 1, 1, 0, 0, Conv2dAlgorithm::Plain},  // 14 decoder upsampling 1x8
    // DFN-48k input layers: one or two feature planes in.
    {1, 3, 32, 64, 3, 3, 1, 1, 0, 1, Conv2dAlgorithm::Plain},  // 15 ERB input 3x3
    {2, 3, 96, 64, 3, 3, 1, 1, 0, 1, Conv2dAlgorithm::Plain},  // 16 deep-filter input 3x3
};
constexpr int kLastCase = 16;

void BM_Conv2d(benchmark::State& state) {
  Conv2dRig rig(kCases[static_cast<std::size_t>(state.range(0))]);
  tarvo::Arenas arenas(0, std::size_t{4} << 20, std::size_t{1} << 20);
  for (auto _ : state) {
    tarvo::TensorMut out = rig.layer.forward(arenas, rig.volume());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["GFLOP"] =
      benchmark::Counter(rig.k.flops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// A Plain layer the way it ran before it read its volume in place: the unfolded matrix, then the
// product with the packed weight and the bias.
void BM_Conv2dUnfolding(benchmark::State& state) {
  Conv2dRig rig(kCases[static_cast<std::size_t>(state.range(0))]);
  if (rig.k.alg != Conv2dAlgorithm::Plain) {
    state.SkipWithError("Plain layers only");
    return;
  }
  tarvo::Arenas arenas(0, std::size_t{4} << 20, std::size_t{1} << 20);
  const std::size_t ho = rig.k.hout(), wo = rig.k.wout(), plane = ho * wo;
  std::vector<float> out(rig.k.o * plane);
  const tarvo::Shape shape{{1, 1, rig.k.o, plane}};
  tarvo::TensorMut product =
      tarvo::TensorMut::from_raw_parts(out.data(), out.size(), 2, shape, tarvo::contiguous_strides(shape));
  for (auto _ : state) {
    tarvo::TensorMut columns = tarvo::conv2d::im2col(arenas, rig.volume(), rig.k.kh, rig.k.kw, rig.k.sh,
                                                     rig.k.sw, rig.k.ph, rig.k.pw, 1, 1, ho, wo);
    tarvo::matmul(rig.weight_t, columns, product, *rig.layer.packed_weight);
    for (std::size_t ch = 0; ch < rig.k.o; ++ch)
      for (std::size_t i = 0; i < plane; ++i) out[ch * plane + i] = rig.bias[ch] + out[ch * plane + i];
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["GFLOP"] =
      benchmark::Counter(rig.k.flops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Conv2dNaive(benchmark::State& state) {
  Conv2dRig rig(kCases[static_cast<std::size_t>(state.range(0))]);
  std::vector<float> out(rig.k.o * rig.k.hout() * rig.k.wout());
  {
    tarvo::Arenas arenas(0, std::size_t{4} << 20, std::size_t{1} << 20);
    rig.naive(out);
    if (!agrees(out, rig.layer.forward(arenas, rig.volume()))) state.SkipWithError("naive loop disagrees");
  }
  for (auto _ : state) {
    rig.naive(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["GFLOP"] =
      benchmark::Counter(rig.k.flops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// A separable block: depthwise kernel followed by a pointwise 64 -> 64 layer.
void BM_Conv2dSeparable(benchmark::State& state) {
  const bool wide = state.range(0) != 0;
  const std::size_t bins = state.range(1) != 0 ? 96 : 32;
  const Conv2dCase dw = wide ? Conv2dCase{64, 3, bins, 64, 3, 3, 1, 1, 0, 1, Conv2dAlgorithm::Depthwise}
                             : Conv2dCase{64, 1, bins, 64, 1, 3, 1, 2, 0, 1, Conv2dAlgorithm::Depthwise};
  const Conv2dCase pw{64, 1, dw.wout(), 64, 1, 1, 1, 1, 0, 0, Conv2dAlgorithm::Plain};
  Conv2dRig a(dw), b(pw);
  tarvo::Arenas arenas(0, std::size_t{4} << 20, std::size_t{1} << 20);
  for (auto _ : state) {
    tarvo::TensorMut out = b.layer.forward(arenas, a.layer.forward(arenas, a.volume()));
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["GFLOP"] =
      benchmark::Counter((dw.flops() + pw.flops()) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Conv2dSeparableNaive(benchmark::State& state) {
  const bool wide = state.range(0) != 0;
  const std::size_t bins = state.range(1) != 0 ? 96 : 32;
  const Conv2dCase dw = wide ? Conv2dCase{64, 3, bins, 64, 3, 3, 1, 1, 0, 1, Conv2dAlgorithm::Depthwise}
                             : Conv2dCase{64, 1, bins, 64, 1, 3, 1, 2, 0, 1, Conv2dAlgorithm::Depthwise};
  const Conv2dCase pw{64, 1, dw.wout(), 64, 1, 1, 1, 1, 0, 0, Conv2dAlgorithm::Plain};
  Conv2dRig a(dw), b(pw);
  std::vector<float> mid(64 * dw.hout() * dw.wout()), out(64 * pw.hout() * pw.wout());
  for (auto _ : state) {
    a.naive(mid);
    b.input = mid;
    b.naive(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["GFLOP"] =
      benchmark::Counter((dw.flops() + pw.flops()) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// Grouped Conv1d: C = O = 256 channels of T = 100 steps, kernel 15, padding 7,
// in `groups` groups (256: depthwise).
struct Conv1dRig {
  std::size_t c = 256, t = 100, k = 15, p = 7, groups;
  std::vector<float> weight, input;
  tarvo::Tensor weight_t;
  tarvo::Conv1d layer;

  explicit Conv1dRig(std::size_t g)
      : groups(g),
        weight(filled(c * (c / g) * k, 0.1f)),
        input(filled(c * t, 0.2f)),
        weight_t(matrix(weight, c, c / g * k)) {
    tarvo::Conv1dConfig cfg;
    cfg.in_channels = c;
    cfg.out_channels = c;
    cfg.groups = g;
    cfg.kernel_size = k;
    cfg.padding = p;
    cfg.algorithm = tarvo::Conv1dAlgorithm::Grouped;
    auto built = tarvo::Conv1d::create(cfg, weight_t, nullptr);
    if (!built.ok()) std::abort();
    layer = built.value();
  }
  [[nodiscard]] double flops() const { return 2.0 * static_cast<double>(c * (c / groups) * k * t); }
  tarvo::TensorMut sequence() {
    const tarvo::Shape shape{{1, 1, c, t}};
    return tarvo::TensorMut::from_raw_parts(input.data(), input.size(), 2, shape,
                                            tarvo::contiguous_strides(shape));
  }
  void naive(std::vector<float>& out) const {
    const std::size_t cg = c / groups;
    std::fill(out.begin(), out.end(), 0.0f);
    for (std::size_t o = 0; o < c; ++o) {
      const std::size_t g = o / (c / groups);
      for (std::size_t ci = 0; ci < cg; ++ci) {
        const float* row = input.data() + (g * cg + ci) * t;
        for (std::size_t kk = 0; kk < k; ++kk) {
          const float wv = weight[o * cg * k + ci * k + kk];
          // Steps with p <= j + kk < T + p.
          const std::size_t j0 = kk >= p ? 0 : p - kk;
          const std::size_t j1 = std::min(t, t + p - kk);
          for (std::size_t j = j0; j < j1; ++j) out[o * t + j] += wv * row[j + kk - p];
        }
      }
    }
  }
};

void BM_Conv1dGrouped(benchmark::State& state) {
  Conv1dRig rig(static_cast<std::size_t>(state.range(0)));
  tarvo::Arenas arenas(0, std::size_t{8} << 20, std::size_t{1} << 20);
  for (auto _ : state) {
    tarvo::TensorMut out = rig.layer.forward(arenas, rig.sequence());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["GFLOP"] =
      benchmark::Counter(rig.flops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Conv1dGroupedNaive(benchmark::State& state) {
  Conv1dRig rig(static_cast<std::size_t>(state.range(0)));
  std::vector<float> out(rig.c * rig.t);
  {
    tarvo::Arenas arenas(0, std::size_t{8} << 20, std::size_t{1} << 20);
    rig.naive(out);
    if (!agrees(out, rig.layer.forward(arenas, rig.sequence()))) state.SkipWithError("naive loop disagrees");
  }
  for (auto _ : state) {
    rig.naive(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["GFLOP"] =
      benchmark::Counter(rig.flops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_Conv2d)->DenseRange(0, kLastCase);
BENCHMARK(BM_Conv2dUnfolding)->DenseRange(0, 3)->DenseRange(8, kLastCase);
BENCHMARK(BM_Conv2dNaive)->DenseRange(0, kLastCase);
BENCHMARK(BM_Conv2dSeparable)->ArgsProduct({{1, 0}, {1, 0}});
BENCHMARK(BM_Conv2dSeparableNaive)->ArgsProduct({{1, 0}, {1, 0}});
BENCHMARK(BM_Conv1dGrouped)->Arg(256)->Arg(8);
BENCHMARK(BM_Conv1dGroupedNaive)->Arg(256)->Arg(8);

}  // namespace
