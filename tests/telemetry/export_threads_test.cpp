// Sessions export while others process and are destroyed, on several
// threads at once (run under ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "capi_support.h"
#include "otlp_support.h"

namespace {

TEST(ExportThreads, ExportingWhileOthersProcessAndEnd) {
  std::string error;
  const auto collector = otlp_test::Collector::start({}, &error);
  ASSERT_TRUE(collector) << error;
  otlp_test::ScopedEnv interval("ZEL_TELEMETRY_INTERVAL", "0");
  otlp_test::ScopedEnv endpoint("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", collector->url());

  // One long-lived session keeps exporting every 20 ms throughout.
  const ZelOtelConfig steady_config{true, "steady", 20};
  std::optional<otlp_test::Processor> steady(&steady_config);
  std::atomic<bool> stop{false};
  std::thread steady_audio([&] {
    std::mt19937 rng(1);
    while (!stop.load()) {
      std::vector<float> b = otlp_test::clipping_block(rng);
      ASSERT_EQ(steady->process(b), ZelErrorCode_Success);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([t] {
      std::mt19937 rng(static_cast<unsigned>(t) + 2);
      for (int round = 0; round < 4; ++round) {
        const std::string id = "worker-" + std::to_string(t) + "-" + std::to_string(round);
        const ZelOtelConfig config{true, id.c_str(), 10};
        otlp_test::Processor p(&config);
        for (int i = 0; i < 30; ++i) {
          std::vector<float> b = otlp_test::clipping_block(rng);
          ASSERT_EQ(p.process(b), ZelErrorCode_Success);
          if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }  // each end returns at once while "steady" lives; its flush runs later
    });
  }
  for (std::thread& w : workers) w.join();
  stop.store(true);
  steady_audio.join();
  steady.reset();  // the last session end: every flush has reached the collector

  // Every worker session's final export arrived (their ids are in the bodies).
  const auto requests = collector->requests();
  for (int t = 0; t < 3; ++t) {
    for (int round = 0; round < 4; ++round) {
      const std::string id = "worker-" + std::to_string(t) + "-" + std::to_string(round);
      bool found = false;
      for (const auto& r : requests) found = found || r.body.find(id) != std::string::npos;
      EXPECT_TRUE(found) << id;
    }
  }
}

}  // namespace
