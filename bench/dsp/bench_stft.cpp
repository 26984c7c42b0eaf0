// Cost of one STFT frame (forward, then inverse) for the model layouts at common caller rates.
#include <benchmark/benchmark.h>

#include <complex>
#include <random>
#include <vector>

#include "dsp/virtual_rate_stft.h"

namespace {

// Times one hop of seeded noise through forward and then inverse, at the caller rate given by the
// benchmark argument. One VirtualRateStft serves all iterations of a run, and the buffers take
// their sizes from it, so they follow the rate. The spectrum from forward goes unchanged into
// inverse.
void stft_frame(benchmark::State& state, dsp::StftShape shape, std::uint32_t model_rate) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  dsp::VirtualRateStft stft(shape, rate, model_rate);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> hop(stft.hop_size());
  for (float& v : hop) v = dist(rng);
  std::vector<std::complex<float>> spectrum(stft.model_bins());
  std::vector<float> out(stft.hop_size());
  for (auto _ : state) {
    stft.forward(hop, spectrum);
    stft.inverse(spectrum, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Reported so that times at different rates can be read against the transform size in use.
  state.counters["fft_size"] = static_cast<double>(stft.fft_size());
}

void rates(benchmark::internal::Benchmark* b) {
  for (int r : {8000, 11025, 16000, 22050, 44100, 48000, 96000, 192000}) b->Arg(r);
}

BENCHMARK_CAPTURE(stft_frame, model_48k_960, dsp::StftShape{960, 960, 480, 0, false}, 48000)->Apply(rates);
BENCHMARK_CAPTURE(stft_frame, model_16k_320, dsp::StftShape{320, 320, 160, 0, false}, 16000)->Apply(rates);

}  // namespace
