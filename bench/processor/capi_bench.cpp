// Real-time factor through the C interface: a Passthrough model written by the
// model writer (the signal chain with the library's own runner), and any model
// file named by ZEL_BENCH_MODEL (e.g. DFN-48k or FE-16k written by the writer),
// at ZEL_BENCH_RATE (default: the model's own rate) with one hop per block.
// The counter "rtf" is processing time / audio duration. The _MetricsOn case
// is the same processor with its user metrics on (a session that exports to
// 127.0.0.1, whoever answers there): the audio thread's only extra work is the
// statistics hand-off, so its ratio to the plain case is expected to be about 1.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "capi_processor.h"
#include "zel.h"

namespace {

void run_model(benchmark::State& state, const std::string& path, std::uint32_t rate_override,
               bool metrics = false) {
  bench::CapiProcessor p(path, rate_override, metrics);
  if (!p.ok()) {
    state.SkipWithError(p.skip_reason().c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.process_block());
    benchmark::ClobberMemory();
  }
  state.counters["rtf"] =
      benchmark::Counter(static_cast<double>(p.block()) / p.rate() * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(p.label());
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
