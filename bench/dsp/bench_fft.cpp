// Our real FFT against FFTW (f32, real-to-complex, FFTW_MEASURE) at the lengths that
// the model layouts produce at common caller rates. Compare Fft/ours/N with Fft/fftw/N.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <complex>
#include <random>
#include <vector>

#include "dsp/real_fft.h"

namespace {

// Times forward and inverse real transforms, ours and FFTW's, over one shared list of lengths.
// Each benchmark creates its plan, buffers and input before the loop, so only the transform itself
// is repeated. lengths() registers the same arguments for all four, which is what makes the pairs
// comparable.
constexpr int kLengths[] = {320, 441, 480, 882, 960, 1411, 1764, 1920, 3840};

// The generator is reseeded with 1 on each call, so equal n gives equal samples and both forward
// benchmarks transform the same signal.
std::vector<float> signal(std::size_t n) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

void ours_forward(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const dsp::RealFft plan(n);
  const std::vector<float> x = signal(n);
  std::vector<std::complex<float>> out(plan.bins());
  std::vector<std::complex<float>> scratch(plan.scratch_len());
  for (auto _ : state) {
    plan.forward(x, out, scratch);
    // These two calls make the output count as used, so the compiler cannot drop the transform or
    // its writes.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void ours_inverse(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const dsp::RealFft plan(n);
  const std::vector<float> x = signal(n);
  std::vector<std::complex<float>> spectrum(plan.bins());
  std::vector<std::complex<float>> scratch(plan.scratch_len());
  // The inverse gets the spectrum of a real signal, computed once outside the timed loop.
  plan.forward(x, spectrum, scratch);
  std::vector<float> out(n);
  for (auto _ : state) {
    plan.inverse(spectrum, out, scratch);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void fftw_forward(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  float* in = fftwf_alloc_real(static_cast<std::size_t>(n));
  // A real input of n samples has n/2 + 1 distinct bins: 161 for 320 and, with the division
  // rounding down, 221 for 441.
  fftwf_complex* out = fftwf_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE);
  const std::vector<float> x = signal(static_cast<std::size_t>(n));
  // The signal goes in after planning, because FFTW_MEASURE runs trial transforms that overwrite
  // both arrays.
  std::copy(x.begin(), x.end(), in);
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(plan);
  // Memory from the fftwf_alloc functions must go back through fftwf_free, not free or delete.
  fftwf_free(in);
  fftwf_free(out);
}

void fftw_inverse(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  fftwf_complex* in = fftwf_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
  float* out = fftwf_alloc_real(static_cast<std::size_t>(n));
  // c2r destroys its input; FFTW_PRESERVE_INPUT keeps the comparison fair for repeated runs.
  fftwf_plan plan = fftwf_plan_dft_c2r_1d(n, in, out, FFTW_MEASURE | FFTW_PRESERVE_INPUT);
  // n + 2 values cover all real and imaginary parts. For n = 320, k ends at 160 and the last index
  // read is 321. As in fftw_forward, the filling has to follow the planning.
  const std::vector<float> x = signal(static_cast<std::size_t>(n + 2));
  for (int k = 0; k <= n / 2; ++k) {
    in[k][0] = x[static_cast<std::size_t>(2 * k)];
    in[k][1] = x[static_cast<std::size_t>(2 * k + 1)];
  }
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
}

void lengths(benchmark::internal::Benchmark* b) {
  for (int n : kLengths) b->Arg(n);
}

BENCHMARK(ours_forward)->Apply(lengths);
BENCHMARK(fftw_forward)->Apply(lengths);
BENCHMARK(ours_inverse)->Apply(lengths);
BENCHMARK(fftw_inverse)->Apply(lengths);

}  // namespace
