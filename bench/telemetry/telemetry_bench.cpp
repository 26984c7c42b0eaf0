// Cost of the statistics hand-off on the audio thread.
//
// Pairs to compare within one run:
//   StatisticsPublish vs MergeAndCopy: the lock-free publication against
//   the bare merge and record copy it has to do anyway;
//   UpdaterBeginFinish vs TwoClockReads: a whole call's telemetry against
//   the two monotonic clock readings it contains.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "telemetry/session.h"
#include "telemetry/statistics.h"
#include "telemetry/updater.h"

namespace {

using telemetry::StatisticsSnapshot;

StatisticsSnapshot call_record() {
  StatisticsSnapshot d;
  d.process_calls = 1;
  d.sample_rate = 48000;
  d.frame_size = 480;
  d.input_clipping_samples = 3;
  d.signal_power = 1.0;
  return d;
}

void MergeAndCopy(benchmark::State& state) {
  StatisticsSnapshot pending{};
  StatisticsSnapshot slot{};
  const StatisticsSnapshot call = call_record();
  for (auto _ : state) {
    const StatisticsSnapshot merged = telemetry::merge(pending, call);
    benchmark::DoNotOptimize(merged);
    slot = call;
    pending = slot;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(MergeAndCopy);

void StatisticsPublish(benchmark::State& state) {
  auto [publisher, reader] = telemetry::make_statistics_channel();
  const StatisticsSnapshot call = call_record();
  for (auto _ : state) {
    publisher.publish(call);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(StatisticsPublish);

void TwoClockReads(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::chrono::steady_clock::now());
    benchmark::DoNotOptimize(std::chrono::steady_clock::now());
  }
}
BENCHMARK(TwoClockReads);

void UpdaterBeginFinish(benchmark::State& state) {
  telemetry::OpenTelemetryConfig config;
  config.enable = true;
  auto created = telemetry::create_telemetry_session("bench-model", config);
  if (!created) {
    state.SkipWithError("telemetry thread did not start");
    return;
  }
  auto& session = created.value();
  for (auto _ : state) {
    telemetry::TelemetryUpdater u = telemetry::TelemetryUpdater::begin(session);
    u.otel->process_calls = 1;
    u.otel->sample_rate = 48000;
    u.otel->frame_size = 480;
    std::move(u).finish(session);
  }
}
BENCHMARK(UpdaterBeginFinish);

}  // namespace
