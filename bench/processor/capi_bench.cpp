// Real-time factor through the C interface: a Passthrough model written by the
// model writer (the signal chain with the library's own runner), and any model
// file named by ZEL_BENCH_MODEL (e.g. DFN-48k or FE-16k written by the writer),
// at ZEL_BENCH_RATE (default: the model's own rate) with one hop per block.
// The counter "rtf" is processing time / audio duration. The _MetricsOn case
// is the same processor with its user metrics on (a session that exports to
// 127.0.0.1, whoever answers there): the audio thread's only extra work is the
// statistics hand-off, so its ratio to the plain case is expected to be about 1.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "zel.h"

namespace {

void run_model(benchmark::State& state, const std::string& path, std::uint32_t rate_override,
               bool metrics = false) {
  ZelModelHandle* model = nullptr;
  if (zel_model_create_from_file(&model, path.c_str()) != ZelErrorCode_Success) {
    state.SkipWithError(("cannot load " + path).c_str());
    return;
  }
  std::uint32_t rate = rate_override;
  if (rate == 0) (void)zel_model_get_optimal_sample_rate(model, &rate);
  std::size_t block = 0;
  (void)zel_model_get_optimal_block_size(model, rate, &block);
  const ZelOtelConfig otel{metrics, "bench", 0};
  ZelProcessorHandle* p = nullptr;
  if (zel_processor_create(&p, model, &otel) != ZelErrorCode_Success ||
      zel_processor_initialize(p, rate, block, false) != ZelErrorCode_Success) {
    state.SkipWithError("processor refused the model or configuration");
    zel_processor_destroy(p);
    zel_model_destroy(model);
    return;
  }
  std::vector<float> audio(block);
  std::size_t t = 0;
  for (auto _ : state) {
    for (float& v : audio) v = 0.1f * std::sin(0.01f * static_cast<float>(t++ % 100000));
    benchmark::DoNotOptimize(zel_processor_process(p, audio.data(), audio.size()));
    benchmark::ClobberMemory();
  }
  state.counters["rtf"] =
      benchmark::Counter(static_cast<double>(block) / rate * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(std::to_string(rate) + " Hz / " + std::to_string(block));
  zel_processor_destroy(p);
  zel_model_destroy(model);
}

std::string fixture(const char* name) { return std::string(ZEL_BENCH_FIXTURES) + "/" + name; }

void BM_Capi_Passthrough_48k_480(benchmark::State& s) {
  run_model(s, fixture("passthrough_48k.zelmodel"), 48000);
}
void BM_Capi_Passthrough_44k1_441(benchmark::State& s) {
  run_model(s, fixture("passthrough_48k.zelmodel"), 44100);
}
void BM_Capi_Passthrough_16k_256(benchmark::State& s) {
  run_model(s, fixture("passthrough_16k.zelmodel"), 16000);
}
void BM_Capi_Passthrough_48k_480_MetricsOn(benchmark::State& s) {
  // Exports stay on this machine unless the caller chose an endpoint.
  setenv("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://127.0.0.1:4318/v1/metrics", 0);
  run_model(s, fixture("passthrough_48k.zelmodel"), 48000, true);
}
BENCHMARK(BM_Capi_Passthrough_48k_480);
BENCHMARK(BM_Capi_Passthrough_48k_480_MetricsOn);
BENCHMARK(BM_Capi_Passthrough_44k1_441);
BENCHMARK(BM_Capi_Passthrough_16k_256);

// A model file from the environment, registered only when the variable is set.
[[maybe_unused]] const bool registered = [] {
  const char* path = std::getenv("ZEL_BENCH_MODEL");
  if (path == nullptr || *path == '\0') return false;
  const char* rate = std::getenv("ZEL_BENCH_RATE");
  const auto override_rate = static_cast<std::uint32_t>(rate ? std::strtoul(rate, nullptr, 10) : 0);
  benchmark::RegisterBenchmark("BM_Capi_Model", [p = std::string(path), override_rate](benchmark::State& s) {
    run_model(s, p, override_rate);
  });
  return true;
}();

}  // namespace
