// Collector faults, one table. In each case a processor exports to the
// faulty collector while a second one exports to a healthy collector:
// processing goes on without allocating or locking, the healthy session
// keeps its schedule, the flush sends the failed batch again, the last
// destroy returns within its bound, and no descriptor or thread is left.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "capi_support.h"
#include "otlp_support.h"
#include "processor/audio_guard.h"  // tests/processor

namespace {

using otlp_test::Collector;
using otlp_test::Processor;
using otlp_test::ScopedEnv;
using Clock = std::chrono::steady_clock;

// A port on 127.0.0.1 that refuses connections: bound, never listening.
struct RefusingPort {
  int fd = -1;
  int port = 0;
  RefusingPort() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  void release() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  ~RefusingPort() { release(); }
};

struct Fault {
  const char* name;
  const char* mode;  // the collector's mode; "refused" has no collector
  int timeout_ms;
  std::uint32_t period_ms;  // of the faulty session; 0: 60 s, the first export only
  int delay_ms = 0;         // slow_first
};

const Fault kFaults[] = {
    {"refused", "refused", 2000, 0},
    {"accepts and never answers: time-out", "never", 1000, 0},
    {"answers 500", "status500", 2000, 0},
    {"closes mid-request", "close", 2000, 0},
    {"redirects: not followed", "redirect", 2000, 0},
    {"answers late: missed ticks catch up", "slow_first", 5000, 150, 600},
};

std::vector<float> block(std::mt19937& rng) { return otlp_test::clipping_block(rng); }

std::uint64_t collection_time(const otlp_test::Received& r) {
  const otlp_test::Request d = otlp_test::decode_request(r.body);
  return d.order.empty() ? 0 : d.at(d.order[0]).time;
}

class ExportFaults : public ::testing::Test {
 protected:
  // The healthy collector serves every case. Starting the telemetry thread,
  // libcurl and OpenSSL once here puts what they keep for the process in
  // place before any count is taken.
  static void SetUpTestSuite() {
    std::string error;
    healthy_ = Collector::start({}, &error).release();
    ASSERT_NE(healthy_, nullptr) << error;
    ScopedEnv endpoint("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", healthy_->url());
    ScopedEnv interval("ZEL_TELEMETRY_INTERVAL", "0");
    const ZelOtelConfig config{true, "warm-up", 0};
    Processor p(&config);
  }
  static void TearDownTestSuite() {
    delete healthy_;
    healthy_ = nullptr;
  }
  static Collector* healthy_;
};

Collector* ExportFaults::healthy_ = nullptr;

TEST_F(ExportFaults, EachFaultIsContained) {
  std::mt19937 rng(11);
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.name);
    const bool refused = std::string(fault.mode) == "refused";
    std::string error;
    Collector* const healthy = healthy_;
    std::unique_ptr<Collector> faulty;
    std::optional<RefusingPort> refusing;
    if (refused) {
      refusing.emplace();
      ASSERT_GT(refusing->port, 0);
    } else {
      Collector::Options o;
      o.mode = fault.mode;
      o.delay_ms = fault.delay_ms;
      faulty = Collector::start(o, &error);
      ASSERT_TRUE(faulty) << error;
    }
    const std::string faulty_url =
        refused ? "http://127.0.0.1:" + std::to_string(refusing->port) + "/v1/metrics" : faulty->url();
    const std::size_t descriptors = otlp_test::open_descriptors();
    const std::size_t threads = otlp_test::thread_count();

    ScopedEnv interval("ZEL_TELEMETRY_INTERVAL", "0");
    ScopedEnv timeout("OTEL_EXPORTER_OTLP_TIMEOUT", std::to_string(fault.timeout_ms));
    std::optional<Processor> on_faulty;
    {
      ScopedEnv endpoint("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", faulty_url);
      const ZelOtelConfig config{true, "faulty", fault.period_ms};
      on_faulty.emplace(&config);
    }
    std::optional<Processor> on_healthy;
    {
      ScopedEnv endpoint("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", healthy->url());
      const ZelOtelConfig config{true, "healthy", 100};
      on_healthy.emplace(&config);
    }
    const auto first_arrival = [&] { return refused ? 0.0 : faulty->requests().front().arrival; };
    if (!refused) {
      ASSERT_TRUE(faulty->wait_for(1));
    }
    const double fault_began = first_arrival();

    // The audio threads meanwhile: every call succeeds, allocates nothing, locks nothing.
    {
      std::vector<std::vector<float>> blocks;
      for (int i = 0; i < 20; ++i) blocks.push_back(block(rng));
      support::AudioGuard guard;
      for (std::vector<float>& b : blocks) {
        ASSERT_EQ(on_faulty->process(b), ZelErrorCode_Success);
        ASSERT_EQ(on_healthy->process(b), ZelErrorCode_Success);
      }
      const support::AudioGuardCounts counts = guard.counts();
      EXPECT_EQ(counts.allocations, 0u);
      EXPECT_EQ(counts.locks, 0u);
    }

    // The healthy session keeps its 100 ms schedule: three exports arrive
    // while the faulty session's first export is still failing or stalled.
    const auto healthy_after = [&](double t) {
      std::size_t n = 0;
      for (const auto& r : healthy->requests()) n += r.arrival > t ? 1 : 0;
      return n;
    };
    ASSERT_TRUE(otlp_test::eventually([&] { return healthy_after(fault_began) >= 3; }));
    if (std::string(fault.mode) == "never") {
      const auto h = healthy->requests();
      std::vector<double> after;
      for (const auto& r : h) {
        if (r.arrival > fault_began) after.push_back(r.arrival);
      }
      // Well inside the stalled request's time-out (a hang detector, not a speed figure).
      EXPECT_LT(after[2] - fault_began, fault.timeout_ms / 1000.0) << "the stalled export held the thread";
      EXPECT_EQ(faulty->count(), 1u);
    }

    std::vector<otlp_test::Received> before_end;
    auto snapshot_at = Clock::now();
    if (std::string(fault.mode) == "slow_first") {
      // After the late answer the ticks that fell due meanwhile follow at
      // once: the count of exports matches the schedule's ticks over the time
      // they span (the first arrived at once, the schedule's start).
      ASSERT_TRUE(faulty->wait_for(10));
      before_end = faulty->requests();
      snapshot_at = Clock::now();
      const double periods =
          (before_end.back().arrival - before_end.front().arrival) * 1000.0 / fault.period_ms;
      EXPECT_GE(static_cast<double>(before_end.size()), periods) << "missed ticks were skipped";
      EXPECT_LE(static_cast<double>(before_end.size()), periods + 2.0) << "ticks beyond the schedule";
    } else if (!refused) {
      before_end = faulty->requests();
    }

    std::unique_ptr<Collector> late;  // refused: a collector takes the port to see the flush
    if (refused) {
      refusing->release();
      Collector::Options o;
      o.port = refusing->port;
      late = Collector::start(o, &error);
      ASSERT_TRUE(late) << error;
    }
    const auto flush_began = std::chrono::system_clock::now();
    on_faulty.reset();  // returns at once: the healthy session is still live
    const auto last_end = Clock::now();
    on_healthy.reset();  // the last session end waits for both final exports
    const double waited = std::chrono::duration<double>(Clock::now() - last_end).count();
    EXPECT_LT(waited, 2 * fault.timeout_ms / 1000.0 + 15.0) << "the last destroy hung";

    // The flush: the failed batch once more, then one fresh collection.
    const Collector& receiver = refused ? *late : *faulty;
    const std::vector<otlp_test::Received> all = receiver.requests();
    if (std::string(fault.mode) == "slow_first") {
      // Every export succeeded in the end: nothing is pending, one fresh collection. Ticks that
      // fell due between the snapshot above and the end add their exports (on a loaded machine
      // that span can pass a period), and one of them cut off in flight is sent again.
      const double span_ms = std::chrono::duration<double, std::milli>(last_end - snapshot_at).count();
      const std::size_t ticks_between = static_cast<std::size_t>(span_ms / fault.period_ms) + 1;
      ASSERT_GE(all.size(), before_end.size() + 1);
      ASSERT_LE(all.size(), before_end.size() + 1 + ticks_between + 1);
      EXPECT_GT(collection_time(all.back()), collection_time(before_end.back()));
    } else if (refused) {
      ASSERT_EQ(all.size(), 2u);
      const std::uint64_t began = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(flush_began.time_since_epoch()).count());
      EXPECT_LT(collection_time(all[0]), began) << "not the batch that failed";
      EXPECT_GT(collection_time(all[1]), began);
    } else {
      ASSERT_EQ(all.size(), before_end.size() + 2);
      EXPECT_EQ(all[all.size() - 2].body, before_end.back().body) << "the failed batch was not sent again";
      EXPECT_GT(collection_time(all.back()), collection_time(before_end.back()));
    }
    for (const auto& r : all) EXPECT_EQ(r.path, "/v1/metrics");  // a redirect is never followed

    // Counted with the faulty collector's pipe (or the refusing socket) open.
    late.reset();
    faulty.reset();
    refusing.reset();
    EXPECT_EQ(otlp_test::open_descriptors(), descriptors - 1);
    EXPECT_EQ(otlp_test::thread_count(), threads);
  }
}

}  // namespace
