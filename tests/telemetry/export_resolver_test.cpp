// A session whose collector name resolves slowly (resolver_shim.c, preloaded
// by CTest, holds "slow.zel.test" far longer than this test runs) beside a
// healthy session: the healthy one keeps its schedule while the lookups hang,
// each slow export fails at its time-out, and the end of both sessions (the
// slow one's flush included) stays within twice the time-out.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>

#include "capi_support.h"
#include "net/resolver_shim.h"
#include "otlp_support.h"

namespace {

using otlp_test::Collector;
using otlp_test::Processor;
using otlp_test::ScopedEnv;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const bool kShimKeptFromChildren = resolver_shim::keep_out_of_children();

constexpr int kTimeoutMs = 2000;
constexpr double kSlackSeconds = 3.0;

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(ExportResolver, SlowNameFailsAtItsTimeOutAndHoldsNoOtherSession) {
  ASSERT_TRUE(kShimKeptFromChildren);
  ASSERT_TRUE(resolver_shim::loaded()) << resolver_shim::kNotLoaded;
  // No lookup of the slow name answers while this test runs: any wait on one
  // would show as a bound exceeded, not as a lucky answer.
  resolver_shim::set_delay(60s);
  std::string error;
  const auto healthy = Collector::start({}, &error);
  ASSERT_TRUE(healthy) << error;
  ScopedEnv interval("ZEL_TELEMETRY_INTERVAL", "0");
  ScopedEnv timeout("OTEL_EXPORTER_OTLP_TIMEOUT", std::to_string(kTimeoutMs));

  const long lookups = resolver_shim::slow_lookups();
  const long answers = resolver_shim::slow_answers();
  std::optional<Processor> on_slow;
  {
    // Nothing listens on port 9: were the name ever resolved in time, the export would fail anyway.
    ScopedEnv endpoint("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT",
                       std::string("http://") + resolver_shim::kSlowHost + ":9/v1/metrics");
    const ZelOtelConfig config{true, "slow-name", 100};
    on_slow.emplace(&config);
  }
  std::optional<Processor> on_healthy;
  {
    ScopedEnv endpoint("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", healthy->url());
    const ZelOtelConfig config{true, "healthy", 100};
    on_healthy.emplace(&config);
  }
  std::mt19937 rng(5);
  for (int i = 0; i < 5; ++i) {
    std::vector<float> b = otlp_test::clipping_block(rng);
    ASSERT_EQ(on_slow->process(b), ZelErrorCode_Success);
    ASSERT_EQ(on_healthy->process(b), ZelErrorCode_Success);
  }

  // The slow session's first export fails at its time-out and the next one
  // (due at once) asks the resolver again, while the healthy session goes on
  // exporting every 100 ms.
  ASSERT_TRUE(otlp_test::eventually([&] { return resolver_shim::slow_lookups() > lookups; }))
      << "the export never asked the slow resolver";
  ASSERT_TRUE(otlp_test::eventually([&] { return resolver_shim::slow_lookups() >= lookups + 2; }))
      << "the first slow export did not end at its time-out";
  const double hanging_since = wall_seconds();
  const auto healthy_after = [&](double t) {
    std::size_t n = 0;
    for (const auto& r : healthy->requests()) n += r.arrival > t ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(otlp_test::eventually([&] { return healthy_after(hanging_since) >= 5; }));

  // The slow session ends at once (the healthy one still lives); its flush
  // retries the failed batch and sends a fresh one, each failing at the
  // time-out, while the healthy session keeps exporting.
  on_slow.reset();
  const double slow_ended = wall_seconds();
  EXPECT_TRUE(otlp_test::eventually([&] { return healthy_after(slow_ended) >= 5; }));
  const auto last_end = Clock::now();
  on_healthy.reset();  // the last session end waits for both final exports
  const double waited = std::chrono::duration<double>(Clock::now() - last_end).count();
  EXPECT_LT(waited, 2 * kTimeoutMs / 1000.0 + kSlackSeconds) << "the last end waited for the resolver";
  EXPECT_EQ(resolver_shim::slow_answers(), answers) << "a slow lookup answered: the test ran past its delay";
}

}  // namespace
