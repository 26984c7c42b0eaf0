// The exports in flight are bounded: a collector that accepts and never
// answers, or many sessions made and dropped against it, must not take every
// descriptor of the process. The exports beyond the bound wait for a slot,
// each within its own time-out counted from its send, while an endpoint that
// answers keeps slots of its own.
//
// The exporter is driven directly on a loop of the test's thread; whole
// sessions run in forked children with a low descriptor limit (and, for the
// program's end, an announcement that cannot be taken back).

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/exit_gate.h"
#include "otlp_support.h"
#include "session_support.h"
#include "support/quiet_fork.h"
#include "telemetry/otlp_http_exporter.h"

namespace telemetry {
namespace {

using Clock = std::chrono::steady_clock;
using otlp_test::Collector;
using namespace std::chrono_literals;

std::unique_ptr<Collector> start_collector(const char* mode) {
  Collector::Options options;
  options.mode = mode;
  std::string error;
  std::unique_ptr<Collector> c = Collector::start(options, &error);
  EXPECT_NE(c, nullptr) << error;
  return c;
}

// ---------------------------------------------------------------------------
// The exporter on a loop of the test's thread.

// What one send came to.
struct Outcome {
  bool done = false;
  bool ok = false;
  Clock::time_point at;
};

class Exports {
 public:
  // `count` exporters to `endpoint` with a time-out of `timeout_ms`.
  void add(std::size_t count, const std::string& endpoint, std::uint64_t timeout_ms) {
    for (std::size_t i = 0; i < count; ++i) {
      ExporterSettings settings;
      settings.endpoint = endpoint;
      settings.timeout_ms = timeout_ms;
      auto exporter = OtlpHttpExporter::create(io, settings);
      ASSERT_TRUE(exporter.ok());
      exporters.push_back(std::move(exporter).value());
      outcomes.push_back(std::make_unique<Outcome>());
    }
  }

  void send(std::size_t i) {
    Outcome* out = outcomes[i].get();
    *out = Outcome{};
    exporters[i]->send(std::make_shared<const std::string>("export " + std::to_string(i)), [out](bool ok) {
      out->done = true;
      out->ok = ok;
      out->at = Clock::now();
    });
  }
  void send_all() {
    for (std::size_t i = 0; i < exporters.size(); ++i) send(i);
  }

  // Runs the loop until `condition` holds; false after `limit`.
  template <typename Condition>
  bool run_until(Condition condition, std::chrono::milliseconds limit = 30s) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
      if (Clock::now() > deadline) return false;
      io.restart();
      io.run_for(5ms);
    }
    return true;
  }
  // Runs the loop for `d` whatever happens.
  void run_for(std::chrono::milliseconds d) {
    run_until([end = Clock::now() + d] { return Clock::now() >= end; }, d + 1s);
  }

  // The sends among exporters [from, to) that have ended.
  std::size_t finished(std::size_t from, std::size_t to) const {
    return static_cast<std::size_t>(std::count_if(outcomes.begin() + static_cast<std::ptrdiff_t>(from),
                                                  outcomes.begin() + static_cast<std::ptrdiff_t>(to),
                                                  [](const auto& o) { return o->done; }));
  }
  std::size_t finished() const { return finished(0, outcomes.size()); }

  ~Exports() {
    exporters.clear();  // drops what is still in flight
    io.restart();
    io.poll();
  }

  asio::io_context io;
  std::vector<std::unique_ptr<OtlpHttpExporter>> exporters;
  std::vector<std::unique_ptr<Outcome>> outcomes;
};

// How long the collector gets to show a request that was sent: more would
// have arrived by then if the bound let them through.
constexpr auto kSettle = 500ms;

struct DeadlineCase {
  const char* name;
  std::uint64_t in_flight_timeout_ms;  // of the exports that take the endpoint's slots
  std::uint64_t waiting_timeout_ms;    // of those sent after them
  bool waiting_ones_start;             // a slot frees before their deadline
};

const DeadlineCase kDeadlineCases[] = {
    {"the waiting ones run out before a slot frees", 5000, 2500, false},
    {"the waiting ones start late with what is left", 2500, 5000, true},
};

TEST(ExportLimits, ASilentEndpointHoldsItsShareAndTheRestEndAtTheirOwnDeadline) {
  for (const DeadlineCase& c : kDeadlineCases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Collector> silent = start_collector("never");
    ASSERT_NE(silent, nullptr);
    constexpr std::size_t kWaiting = 4;
    Exports e;
    e.add(kMaxExportsInFlightPerEndpoint, silent->url(), c.in_flight_timeout_ms);
    e.add(kWaiting, silent->url(), c.waiting_timeout_ms);
    const Clock::time_point sent = Clock::now();
    e.send_all();

    ASSERT_TRUE(e.run_until([&] { return silent->count() >= kMaxExportsInFlightPerEndpoint; }));
    e.run_for(kSettle);
    EXPECT_EQ(silent->count(), kMaxExportsInFlightPerEndpoint) << "requests in flight to one endpoint";
    EXPECT_EQ(e.finished(), 0u) << "nothing ends before its time-out";
    for (std::size_t i = kMaxExportsInFlightPerEndpoint; i < e.exporters.size(); ++i)
      EXPECT_TRUE(e.exporters[i]->busy()) << "a waiting export is under way: " << i;

    ASSERT_TRUE(e.run_until([&] { return e.finished() == e.outcomes.size(); }));
    // Every export ends at its own time-out counted from its send: one that
    // cannot start in time fails like a slow one, one that starts late gets
    // only what is left.
    for (std::size_t i = 0; i < e.outcomes.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_FALSE(e.outcomes[i]->ok);
      const auto timeout_ms = static_cast<long>(i < kMaxExportsInFlightPerEndpoint ? c.in_flight_timeout_ms
                                                                                   : c.waiting_timeout_ms);
      const long took =
          std::chrono::duration_cast<std::chrono::milliseconds>(e.outcomes[i]->at - sent).count();
      EXPECT_GE(took, timeout_ms - 10);
      EXPECT_LE(took, timeout_ms + 700);
    }
    EXPECT_EQ(silent->count(), kMaxExportsInFlightPerEndpoint + (c.waiting_ones_start ? kWaiting : 0))
        << "the waiting exports that reached the collector";
  }
}

TEST(ExportLimits, EndpointsThatAnswerKeepTheirSlotsAndDrainTheirQueue) {
  const std::unique_ptr<Collector> silent = start_collector("never");
  const std::unique_ptr<Collector> healthy = start_collector("ok");
  ASSERT_TRUE(silent && healthy);
  Exports e;
  // Three times what one endpoint may have in flight, against a collector
  // that never answers, with a time-out the test never reaches.
  constexpr std::size_t kSilent = 3 * kMaxExportsInFlightPerEndpoint;
  constexpr std::size_t kHealthy = 5 * kMaxExportsInFlight;
  e.add(kSilent, silent->url(), 120'000);
  e.add(kHealthy, healthy->url(), 120'000);
  for (std::size_t i = 0; i < kSilent; ++i) e.send(i);
  ASSERT_TRUE(e.run_until([&] { return silent->count() >= kMaxExportsInFlightPerEndpoint; }));

  // The silent endpoint's waiting requests fell due first, but they wait for
  // a slot of their own endpoint: these go ahead, and every one is delivered.
  for (std::size_t i = kSilent; i < kSilent + kHealthy; ++i) e.send(i);
  ASSERT_TRUE(e.run_until([&] { return e.finished(kSilent, kSilent + kHealthy) == kHealthy; }, 20s))
      << e.finished(kSilent, kSilent + kHealthy) << " of " << kHealthy
      << " exports to the answering collector ended";
  for (std::size_t i = kSilent; i < kSilent + kHealthy; ++i) EXPECT_TRUE(e.outcomes[i]->ok) << i;
  EXPECT_EQ(healthy->count(), kHealthy);
  EXPECT_EQ(e.finished(0, kSilent), 0u);
  EXPECT_EQ(silent->count(), kMaxExportsInFlightPerEndpoint);
}

TEST(ExportLimits, SilentEndpointsTogetherHoldNoMoreThanTheBound) {
  std::vector<std::unique_ptr<Collector>> silent;
  Exports e;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(start_collector("never"));
    ASSERT_NE(silent.back(), nullptr);
    e.add(kMaxExportsInFlightPerEndpoint, silent.back()->url(), 120'000);
  }
  e.send_all();
  const auto arrived = [&] {
    std::size_t n = 0;
    for (const auto& c : silent) n += c->count();
    return n;
  };
  ASSERT_TRUE(e.run_until([&] { return arrived() >= kMaxExportsInFlight; }));
  e.run_for(kSettle);
  EXPECT_EQ(arrived(), kMaxExportsInFlight);
  EXPECT_EQ(e.finished(), 0u);
}

TEST(ExportLimits, ACancelledOrDestroyedWaitingExportGivesUpItsTurn) {
  const std::unique_ptr<Collector> silent = start_collector("never");
  ASSERT_NE(silent, nullptr);
  Exports e;
  const std::size_t first_waiting = kMaxExportsInFlightPerEndpoint;
  e.add(kMaxExportsInFlightPerEndpoint + 3, silent->url(), 120'000);
  e.send_all();
  ASSERT_TRUE(e.run_until([&] { return silent->count() >= kMaxExportsInFlightPerEndpoint; }));

  // The first waiting export is cancelled, the second destroyed with its
  // exporter: neither reports, and neither starts when a slot frees.
  e.exporters[first_waiting]->cancel();
  EXPECT_FALSE(e.exporters[first_waiting]->busy());
  e.exporters[first_waiting + 1].reset();
  // Ending one in flight frees a slot: the third waiting export takes it.
  e.exporters[0].reset();
  ASSERT_TRUE(e.run_until([&] { return silent->count() >= kMaxExportsInFlightPerEndpoint + 1; }));
  e.run_for(kSettle);
  EXPECT_EQ(silent->count(), kMaxExportsInFlightPerEndpoint + 1);
  EXPECT_EQ(e.finished(), 0u);

  // The cancelled exporter sends again and waits once more, behind the full endpoint.
  e.send(first_waiting);
  EXPECT_TRUE(e.exporters[first_waiting]->busy());
  e.run_for(kSettle);
  EXPECT_EQ(silent->count(), kMaxExportsInFlightPerEndpoint + 1);
  EXPECT_EQ(e.finished(), 0u);
}

// ---------------------------------------------------------------------------
// Whole sessions in a child process.

// The process's sockets connected to `port` on the loopback.
std::size_t sockets_to(int port) {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      sockaddr_in peer{};
      socklen_t size = sizeof(peer);
      const int fd = std::atoi(e->d_name);
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
          ntohs(peer.sin_port) == port)
        ++n;
    }
    closedir(d);
  }
  return n;
}

// Runs `child` in a forked child; its exit status, or -1 when it had to be
// killed at `deadline`.
template <typename Child>
int run_in_child(Child child, std::chrono::milliseconds deadline) {
  std::fflush(nullptr);
  const pid_t pid = support::fork_when_others_asleep();
  if (pid == 0) _exit(child());
  int status = 0;
  const bool ended = test::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, deadline);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The descriptors the process may hold: low enough that one socket per
// session would run out long before the sessions do.
constexpr rlim_t kDescriptorLimit = 128;
// What the exports may add to the descriptors held before the first session:
// the telemetry loop's own, the pool's wake-up pair, a connection per request
// in flight, the idle connections, and some slack.
constexpr std::size_t kExportDescriptors = 8 + kMaxExportsInFlight + kMaxIdleConnections;

struct FloodCase {
  const char* name;
  std::size_t sessions;
  bool dropped_at_once;  // each ended right after its creation: its final export is due
};

const FloodCase kFloods[] = {
    {"1000 live sessions", 1000, false},
    {"5000 sessions made and dropped", 5000, true},
};

// In the child: the sessions export to `silent`, then one more session
// exports to `healthy`. The status names the first check that failed.
int flood(const FloodCase& c, const Collector& silent, const Collector& healthy) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
  limit.rlim_cur = kDescriptorLimit;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
  const std::size_t before = test::open_descriptors();

  test::ScopedEnv delay("ZEL_TELEMETRY_INTERVAL", "0");  // every session exports at once
  test::ScopedEnv timeout("OTEL_EXPORTER_OTLP_TIMEOUT", "120000");
  // Left to _exit: ending the last session would wait for every final export.
  // Its first session, without metrics, keeps the process's sessions live, so
  // that dropping one never waits for the others.
  auto& live = *new std::vector<TelemetrySession>();
  live.push_back(test::create(test::metrics_config("anchor", false)));
  {
    test::ScopedEnv endpoint("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", silent.url().c_str());
    for (std::size_t i = 0; i < c.sessions; ++i) {
      TelemetrySession s = test::create(test::metrics_config("flood-" + std::to_string(i)));
      if (!c.dropped_at_once) live.push_back(std::move(s));
    }
  }
  if (!silent.wait_for(kMaxExportsInFlightPerEndpoint, 60s)) return 11;

  std::size_t peak = 0;
  std::size_t peak_to_silent = 0;
  const auto until = Clock::now() + 1s;
  while (Clock::now() < until) {
    peak = std::max(peak, test::open_descriptors());
    peak_to_silent = std::max(peak_to_silent, sockets_to(silent.port()));
    std::this_thread::sleep_for(10ms);
  }
  std::fprintf(stderr, "%s: %zu descriptors before, %zu at the peak, %zu to the silent collector\n", c.name,
               before, peak, peak_to_silent);
  if (peak > before + kExportDescriptors) return 12;
  std::vector<int> files;
  for (int i = 0; i < 32; ++i) files.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const bool opened = std::none_of(files.begin(), files.end(), [](int fd) { return fd < 0; });
  for (const int fd : files) {
    if (fd >= 0) close(fd);
  }
  if (!opened) return 13;

  {
    test::ScopedEnv endpoint("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", healthy.url().c_str());
    live.push_back(test::create(test::metrics_config("healthy")));
  }
  if (!healthy.wait_for(1, 20s)) return 14;
  // One endpoint's share at once. A session ended while its export is in
  // flight cancels it (closing its connection) and sends its final batch, so
  // dropped sessions may reach the collector more often than that, one share
  // at a time; live sessions only ever send their first export.
  if (peak_to_silent > kMaxExportsInFlightPerEndpoint) return 15;
  if (!c.dropped_at_once && silent.count() != kMaxExportsInFlightPerEndpoint) return 15;
  return 0;
}

TEST(ExportLimits, ManySessionsAgainstASilentCollectorLeaveDescriptorsAndAnotherCollectorWorks) {
  for (const FloodCase& c : kFloods) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Collector> silent = start_collector("never");
    const std::unique_ptr<Collector> healthy = start_collector("ok");
    ASSERT_TRUE(silent && healthy);
    const int status = run_in_child([&] { return flood(c, *silent, *healthy); }, 120s);
    EXPECT_EQ(status, 0) << "-1: the child hung; 11: the first exports never arrived; 12: too many "
                            "descriptors; 13: no file could be opened; 14: the answering collector "
                            "got nothing; 15: the silent one got more than one endpoint's share at once";
  }
}

TEST(ExportLimits, TheProgramsEndBoundsFinalExportsThatWaitForASlot) {
  const std::unique_ptr<Collector> silent = start_collector("never");
  ASSERT_NE(silent, nullptr);
  // Five times what one endpoint may have in flight; without the end's bound
  // their final exports would wait out a time-out of 100 s.
  constexpr std::size_t kSessions = 5 * kMaxExportsInFlightPerEndpoint;
  const auto ended_within = [&]() -> int {
    test::ScopedEnv delay("ZEL_TELEMETRY_INTERVAL", "0");
    test::ScopedEnv timeout("OTEL_EXPORTER_OTLP_TIMEOUT", "100000");
    test::ScopedEnv endpoint("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", silent->url().c_str());
    std::vector<TelemetrySession> sessions;
    for (std::size_t i = 0; i < kSessions; ++i)
      sessions.push_back(test::create(test::metrics_config("end-" + std::to_string(i))));
    if (!silent->wait_for(kMaxExportsInFlightPerEndpoint, 30s)) return 20;
    announce_program_end();
    const auto announced = Clock::now();
    sessions.clear();  // the last one waits for every final export
    const auto took = Clock::now() - announced;
    std::fprintf(stderr, "the sessions ended %.2f s after the announcement\n",
                 std::chrono::duration<double>(took).count());
    return took <= net::exit_gate::kExitWait + 3s ? 0 : 21;
  };
  EXPECT_EQ(run_in_child(ended_within, 60s), 0)
      << "-1: the child hung; 20: the first exports never arrived; 21: the end took too long";
}

}  // namespace
}  // namespace telemetry
