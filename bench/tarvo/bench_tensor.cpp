// Tensor data movement and activations against naive loops on the same data.
// Shapes: a 64 x 481 matrix (a GRU-sized sequence of spectrum bins) and a 1 x 64 x 4 x 96
// feature volume; activations over 4096 values. Compare each `Ours` case with its `Naive` twin.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "tarvo/arena/arenas.h"
#include "tarvo/simd/activation_fn.h"
#include "tarvo/tensor/ops/activations.h"
#include "tarvo/tensor/ops/permute.h"
#include "tarvo/tensor/ops/transpose.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {
namespace {

// Measures copies, transposes, permutes and activations of the tensor library, with plain loops
// over equal data as the yardstick. Inputs come from a fixed seed, so twins work on identical
// values, and they are built before the timed loop. Copy cases write into a destination allocated
// once, whereas the library's transposes and permutes take a new result tensor from an arena in
// each iteration and release it at the end. ClobberMemory after the work keeps the compiler from
// dropping writes that nothing reads.
std::vector<float> random_values(std::size_t n, float scale = 1.0f) {
  std::mt19937 rng(1);
  std::normal_distribution<float> normal(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

// Describes v as a row-major tensor of the given dims, whose product must equal v.size(). The
// callers keep v alive for as long as they use the tensor.
Tensor dense(const std::vector<float>& v, std::initializer_list<std::size_t> dims) {
  const Shape shape = Shape::from_dims(std::span<const std::size_t>(dims.begin(), dims.size()));
  return Tensor::from_raw_parts(v.data(), v.size(), dims.size(), shape, contiguous_strides(shape));
}

constexpr std::size_t kRows = 64, kCols = 481;
constexpr std::size_t kC = 64, kH = 4, kW = 96;

// ---------------------------------------------------------------- copy

void BM_Copy_64x481_Ours(benchmark::State& state) {
  const auto v = random_values(kRows * kCols);
  const Tensor src = dense(v, {kRows, kCols});
  // Allocated outside the loop, so the timing covers the copy and not the allocation.
  TensorMut dst = TensorMut::boxed({kRows, kCols});
  for (auto _ : state) {
    dst.copy_from_tensor(src);
    benchmark::ClobberMemory();
  }
}
void BM_Copy_64x481_Naive(benchmark::State& state) {
  const auto v = random_values(kRows * kCols);
  std::vector<float> dst(v.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < kRows; ++i)
      for (std::size_t j = 0; j < kCols; ++j) dst[i * kCols + j] = v[i * kCols + j];
    benchmark::ClobberMemory();
  }
}
// A strided source (the transposed 481 x 64 view) into a dense destination.
void BM_CopyStrided_481x64_Ours(benchmark::State& state) {
  const auto v = random_values(kRows * kCols);
  // Swapping the strides gives the transposed view without moving data: element (i, j) is at i +
  // 481 * j, so (2, 3) reads v[1445]. The two leading dimensions have size 1, so their strides do
  // not affect any address.
  const Tensor src =
      Tensor::from_raw_parts(v.data(), v.size(), 2, Shape{{1, 1, kCols, kRows}}, Shape{{1, 1, 1, kCols}});
  TensorMut dst = TensorMut::boxed({kCols, kRows});
  for (auto _ : state) {
    dst.copy_from_tensor(src);
    benchmark::ClobberMemory();
  }
}
void BM_CopyStrided_481x64_Naive(benchmark::State& state) {
  const auto v = random_values(kRows * kCols);
  std::vector<float> dst(v.size());
  for (auto _ : state) {
    // The destination is written in order while the source jumps 481 floats per inner step, the
    // same access pattern that the strided view describes.
    for (std::size_t i = 0; i < kCols; ++i)
      for (std::size_t j = 0; j < kRows; ++j) dst[i * kRows + j] = v[j * kCols + i];
    benchmark::ClobberMemory();
  }
}
void BM_Copy_1x64x4x96_Ours(benchmark::State& state) {
  const auto v = random_values(kC * kH * kW);
  const Tensor src = dense(v, {1, kC, kH, kW});
  TensorMut dst = TensorMut::boxed({1, kC, kH, kW});
  for (auto _ : state) {
    dst.copy_from_tensor(src);
    benchmark::ClobberMemory();
  }
}
void BM_Copy_1x64x4x96_Naive(benchmark::State& state) {
  const auto v = random_values(kC * kH * kW);
  std::vector<float> dst(v.size());
  for (auto _ : state) {
    for (std::size_t c = 0; c < kC; ++c)
      for (std::size_t h = 0; h < kH; ++h)
        for (std::size_t w = 0; w < kW; ++w) dst[(c * kH + h) * kW + w] = v[(c * kH + h) * kW + w];
    benchmark::ClobberMemory();
  }
}

// ---------------------------------------------------------------- transpose

void BM_Transpose_64x481_Ours(benchmark::State& state) {
  // Just the second arena gets room. The result needs 64 x 481 = 30784 floats, or 123136 bytes,
  // which is well below 1 << 20.
  Arenas arenas(0, 1 << 20, 0);
  const auto v = random_values(kRows * kCols);
  const Tensor src = dense(v, {kRows, kCols});
  for (auto _ : state) {
    // t is destroyed at the end of each iteration, so obtaining and releasing its storage is part
    // of the measured time.
    TensorMut t = TensorMut::transpose_copy(src, arenas, 0, 1);
    benchmark::DoNotOptimize(t.data());
    benchmark::ClobberMemory();
  }
}
// The general recursive walk on the same input (dimensions given as (1, 0)).
void BM_Transpose_64x481_Recursive(benchmark::State& state) {
  Arenas arenas(0, 1 << 20, 0);
  const auto v = random_values(kRows * kCols);
  const Tensor src = dense(v, {kRows, kCols});
  for (auto _ : state) {
    // Swapping (1, 0) yields the same result as (0, 1), so the gap between this case and the one
    // above is the difference between the two paths.
    TensorMut t = TensorMut::transpose_copy(src, arenas, 1, 0);
    benchmark::DoNotOptimize(t.data());
    benchmark::ClobberMemory();
  }
}
void BM_Transpose_64x481_Naive(benchmark::State& state) {
  const auto v = random_values(kRows * kCols);
  std::vector<float> dst(v.size());
  for (auto _ : state) {
    // Reads run along the source rows and each write lands 64 floats after the last: for i = 1, j
    // = 2, v[483] goes to dst[129].
    for (std::size_t i = 0; i < kRows; ++i)
      for (std::size_t j = 0; j < kCols; ++j) dst[j * kRows + i] = v[i * kCols + j];
    benchmark::ClobberMemory();
  }
}
void BM_Transpose_1x64x4x96_d1d3_Ours(benchmark::State& state) {
  Arenas arenas(0, 1 << 20, 0);
  const auto v = random_values(kC * kH * kW);
  const Tensor src = dense(v, {1, kC, kH, kW});
  for (auto _ : state) {
    // Exchanging dimensions 1 and 3 turns [1, 64, 4, 96] into [1, 96, 4, 64]; the height dimension
    // stays in place.
    TensorMut t = TensorMut::transpose_copy(src, arenas, 1, 3);
    benchmark::DoNotOptimize(t.data());
    benchmark::ClobberMemory();
  }
}
void BM_Transpose_1x64x4x96_d1d3_Naive(benchmark::State& state) {
  const auto v = random_values(kC * kH * kW);
  std::vector<float> dst(v.size());
  for (auto _ : state) {
    // [1, C, H, W] -> [1, W, H, C]
    for (std::size_t c = 0; c < kC; ++c)
      for (std::size_t h = 0; h < kH; ++h)
        for (std::size_t w = 0; w < kW; ++w) dst[(w * kH + h) * kC + c] = v[(c * kH + h) * kW + w];
    benchmark::ClobberMemory();
  }
}

// ---------------------------------------------------------------- permute

template <std::size_t O0, std::size_t O1, std::size_t O2, std::size_t O3>
void BM_Permute_1x64x4x96_Ours(benchmark::State& state) {
  Arenas arenas(0, 1 << 20, 0);
  const auto v = random_values(kC * kH * kW);
  const Tensor src = dense(v, {1, kC, kH, kW});
  for (auto _ : state) {
    // Entry n of the order names the source dimension that becomes output dimension n. With {0, 2,
    // 3, 1}, [1, 64, 4, 96] becomes [1, 4, 96, 64].
    TensorMut t = TensorMut::permute_copy(src, arenas, {O0, O1, O2, O3});
    benchmark::DoNotOptimize(t.data());
    benchmark::ClobberMemory();
  }
}
// The general walk on the same values (a stride on the size-1 dimension makes the source
// non-standard).
template <std::size_t O0, std::size_t O1, std::size_t O2, std::size_t O3>
void BM_Permute_1x64x4x96_GeneralWalk(benchmark::State& state) {
  Arenas arenas(0, 1 << 20, 0);
  const auto v = random_values(kC * kH * kW);
  // The index along the size-1 dimension is always 0, so its stride of 0 changes no address. The
  // other strides, 384, 96 and 1, are the ordinary row-major ones, which leaves the choice of path
  // as the difference from the case above.
  const Tensor src =
      Tensor::from_raw_parts(v.data(), v.size(), 4, Shape{{1, kC, kH, kW}}, Shape{{0, kH * kW, kW, 1}});
  for (auto _ : state) {
    TensorMut t = TensorMut::permute_copy(src, arenas, {O0, O1, O2, O3});
    benchmark::DoNotOptimize(t.data());
    benchmark::ClobberMemory();
  }
}
template <std::size_t O0, std::size_t O1, std::size_t O2, std::size_t O3>
void BM_Permute_1x64x4x96_Naive(benchmark::State& state) {
  const auto v = random_values(kC * kH * kW);
  std::vector<float> dst(v.size());
  const std::size_t dims[4] = {1, kC, kH, kW};
  // Row-major strides of the source, listed by source dimension and looked up through order below.
  const std::size_t strides[4] = {kC * kH * kW, kH * kW, kW, 1};
  const std::size_t order[4] = {O0, O1, O2, O3};
  for (auto _ : state) {
    // The loops visit the output in row-major order, so a running counter is enough for the write
    // position; it must restart at 0 in each iteration.
    std::size_t at = 0;
    std::size_t idx[4];
    for (idx[0] = 0; idx[0] < dims[order[0]]; ++idx[0])
      for (idx[1] = 0; idx[1] < dims[order[1]]; ++idx[1])
        for (idx[2] = 0; idx[2] < dims[order[2]]; ++idx[2])
          for (idx[3] = 0; idx[3] < dims[order[3]]; ++idx[3]) {
            // For order {0, 2, 3, 1} and idx {0, 1, 2, 3} the offset is 1 * 96 + 2 * 1 + 3 * 384 =
            // 1250, and the value lands at output position (1 * 96 + 2) * 64 + 3 = 6275.
            std::size_t off = 0;
            for (std::size_t m = 0; m < 4; ++m) off += idx[m] * strides[order[m]];
            dst[at++] = v[off];
          }
    benchmark::ClobberMemory();
  }
}
// The 64 x 481 matrix as [1, 1, 64, 481] with order [0, 1, 3, 2] (a batched transpose).
void BM_Permute_1x1x64x481_0132_Ours(benchmark::State& state) {
  Arenas arenas(0, 1 << 20, 0);
  const auto v = random_values(kRows * kCols);
  const Tensor src = dense(v, {1, 1, kRows, kCols});
  for (auto _ : state) {
    // The result is [1, 1, 481, 64] with the same values in the same order as the plain 64 x 481
    // transposes, so those are the cases to compare with.
    TensorMut t = TensorMut::permute_copy(src, arenas, {0, 1, 3, 2});
    benchmark::DoNotOptimize(t.data());
    benchmark::ClobberMemory();
  }
}

// ---------------------------------------------------------------- activations

// Each iteration first restores the input (a 16 KiB copy, the same in both twins): subtract
// BM_Activation_RestoreOnly to compare the functions alone.
constexpr std::size_t kValues = 4096;

void BM_Activation_RestoreOnly(benchmark::State& state) {
  // A standard deviation of 3 gives both signs and reaches the flat ends of the sigmoid and tanh.
  // The other activation cases draw the same values.
  const auto v = random_values(kValues, 3.0f);
  std::vector<float> x(kValues);
  for (auto _ : state) {
    std::copy(v.begin(), v.end(), x.begin());
    benchmark::ClobberMemory();
  }
}

// Op works in place, which is why the input is restored before each call. Without that, relu would
// see no negative values after the first pass, and repeated sigmoids would drift towards a fixed
// point.
template <void (TensorMut::*Op)()>
void BM_Activation_Ours(benchmark::State& state) {
  const auto v = random_values(kValues, 3.0f);
  TensorMut t = TensorMut::boxed({kValues});
  for (auto _ : state) {
    std::copy(v.begin(), v.end(), t.data());
    (t.*Op)();
    benchmark::ClobberMemory();
  }
}
// GELU is reached through apply_activation, which takes an argument, so it does not fit the Op
// signature of the template above.
void BM_Gelu_Ours(benchmark::State& state) {
  const auto v = random_values(kValues, 3.0f);
  TensorMut t = TensorMut::boxed({kValues});
  for (auto _ : state) {
    std::copy(v.begin(), v.end(), t.data());
    t.apply_activation(Activation::GELU);
    benchmark::ClobberMemory();
  }
}
// f is a template parameter rather than a function pointer, so each lambda can be inlined into the
// loop and the compiler is free to vectorize it.
template <typename F>
void run_naive(benchmark::State& state, F f) {
  const auto v = random_values(kValues, 3.0f);
  std::vector<float> x(kValues);
  for (auto _ : state) {
    std::copy(v.begin(), v.end(), x.begin());
    for (float& e : x) e = f(e);
    benchmark::ClobberMemory();
  }
}
void BM_Relu_Naive(benchmark::State& s) {
  run_naive(s, [](float x) { return x > 0.0f ? x : 0.0f; });
}
void BM_LeakyRelu_Naive(benchmark::State& s) {
  run_naive(s, [](float x) { return x > 0.0f ? x : 0.01f * x; });
}
void BM_Sigmoid_Naive(benchmark::State& s) {
  run_naive(s, [](float x) { return 1.0f / (std::exp(-x) + 1.0f); });
}
// This is x times the sigmoid in one division. For very negative x the float exponential overflows
// to infinity and the quotient becomes -0, not NaN.
void BM_Silu_Naive(benchmark::State& s) {
  run_naive(s, [](float x) { return x / (std::exp(-x) + 1.0f); });
}
void BM_Tanh_Naive(benchmark::State& s) {
  run_naive(s, [](float x) { return std::tanh(x); });
}
// The erf form of GELU, where the constant is 1 / sqrt(2). For large positive x erf tends to 1 and
// the result to x; for large negative x it tends to 0.
void BM_Gelu_Naive(benchmark::State& s) {
  run_naive(s, [](float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710677f)); });
}

}  // namespace

// Twins are registered next to each other, so their figures appear together in the report.
BENCHMARK(BM_Copy_64x481_Ours);
BENCHMARK(BM_Copy_64x481_Naive);
BENCHMARK(BM_CopyStrided_481x64_Ours);
BENCHMARK(BM_CopyStrided_481x64_Naive);
BENCHMARK(BM_Copy_1x64x4x96_Ours);
BENCHMARK(BM_Copy_1x64x4x96_Naive);
BENCHMARK(BM_Transpose_64x481_Ours);
BENCHMARK(BM_Transpose_64x481_Recursive);
BENCHMARK(BM_Transpose_64x481_Naive);
BENCHMARK(BM_Transpose_1x64x4x96_d1d3_Ours);
BENCHMARK(BM_Transpose_1x64x4x96_d1d3_Naive);
// The template arguments after each name pick the order. The three orders used here give [1, 4,
// 96, 64], [1, 96, 64, 4] and [1, 64, 96, 4].
BENCHMARK(BM_Permute_1x64x4x96_Ours<0, 2, 3, 1>);
BENCHMARK(BM_Permute_1x64x4x96_GeneralWalk<0, 2, 3, 1>);
BENCHMARK(BM_Permute_1x64x4x96_Naive<0, 2, 3, 1>);
BENCHMARK(BM_Permute_1x64x4x96_Ours<0, 3, 1, 2>);
BENCHMARK(BM_Permute_1x64x4x96_GeneralWalk<0, 3, 1, 2>);
BENCHMARK(BM_Permute_1x64x4x96_Naive<0, 3, 1, 2>);
BENCHMARK(BM_Permute_1x64x4x96_Ours<0, 1, 3, 2>);
BENCHMARK(BM_Permute_1x64x4x96_GeneralWalk<0, 1, 3, 2>);
BENCHMARK(BM_Permute_1x64x4x96_Naive<0, 1, 3, 2>);
BENCHMARK(BM_Permute_1x1x64x481_0132_Ours);
BENCHMARK(BM_Activation_RestoreOnly);
// Name replaces the default label, which would otherwise spell out the template argument.
BENCHMARK(BM_Activation_Ours<&TensorMut::relu>)->Name("BM_Relu_Ours");
BENCHMARK(BM_Relu_Naive);
BENCHMARK(BM_Activation_Ours<&TensorMut::leaky_relu>)->Name("BM_LeakyRelu_Ours");
BENCHMARK(BM_LeakyRelu_Naive);
BENCHMARK(BM_Activation_Ours<&TensorMut::sigmoid>)->Name("BM_Sigmoid_Ours");
BENCHMARK(BM_Sigmoid_Naive);
BENCHMARK(BM_Activation_Ours<&TensorMut::silu>)->Name("BM_Silu_Ours");
BENCHMARK(BM_Silu_Naive);
BENCHMARK(BM_Activation_Ours<&TensorMut::tanh>)->Name("BM_Tanh_Ours");
BENCHMARK(BM_Tanh_Naive);
BENCHMARK(BM_Gelu_Ours);
BENCHMARK(BM_Gelu_Naive);

}  // namespace tarvo
