// A child made by fork() inherits the parent's telemetry state but not its
// telemetry thread. Ending sessions in the child, its own or inherited ones,
// must neither hang nor leave processing allowed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "otlp_support.h"
#include "session_support.h"
#include "support/quiet_fork.h"

#if defined(__SANITIZE_THREAD__)
// The child starts a telemetry thread of its own after the fork.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace telemetry {
namespace {

// Runs `child` in a forked child; returns its exit status, or -1 when it had
// to be killed after the deadline.
template <typename Child>
int run_in_child(Child child) {
  const pid_t pid = support::fork_when_others_asleep();
  if (pid == 0) _exit(child());
  int status = 0;
  const bool ended = test::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(TelemetryFork, ChildEndsItsOwnAndInheritedSessionsWithoutHanging) {
  // The parent has a running telemetry thread and a live session.
  std::optional<TelemetrySession> inherited(test::create());
  ASSERT_EQ(test::count_telemetry_threads(), 1);

  const int status = run_in_child([&inherited]() -> int {
    if (test::count_telemetry_threads() != 0) return 10;
    // The child's first own session starts a telemetry thread of its own.
    TelemetrySession own = test::create();
    if (test::count_telemetry_threads() != 1) return 11;
    own.lifecycle()->terminate_session();  // its only live session: waits for its task
    if (own.processing_allowed()) return 12;
    // A second round reuses the child's thread.
    TelemetrySession again = test::create();
    std::optional<TelemetrySession> other(test::create());
    other.reset();
    if (!test::eventually([&] { return !other.has_value(); })) return 13;
    again.lifecycle()->terminate_session();
    if (again.processing_allowed()) return 14;
    // The inherited session's task stayed with the parent: it ends at once.
    inherited->lifecycle()->terminate_session();
    if (inherited->processing_allowed()) return 15;
    inherited.reset();
    return 0;
  });
  EXPECT_EQ(status, 0) << "-1: the child hung";

  // The parent is untouched: its session and thread still work.
  EXPECT_TRUE(inherited->processing_allowed());
  inherited->lifecycle()->terminate_session();
  EXPECT_FALSE(inherited->processing_allowed());
}

TEST(TelemetryFork, ChildAfterTheParentsSessionsEndedStillEndsItsOwn) {
  const int status = run_in_child([]() -> int {
    TelemetrySession s = test::create();
    s.lifecycle()->terminate_session();
    return s.processing_allowed() ? 1 : 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(TelemetryFork, ChildOfAParentWithAnExportInFlightExportsAndEndsItsOwn) {
  std::string error;
  otlp_test::Collector::Options never;
  never.mode = "never";
  const std::unique_ptr<otlp_test::Collector> silent = otlp_test::Collector::start(never, &error);
  ASSERT_NE(silent, nullptr) << error;
  const std::unique_ptr<otlp_test::Collector> healthy = otlp_test::Collector::start({}, &error);
  ASSERT_NE(healthy, nullptr) << error;
  test::ScopedEnv delay("ZEL_TELEMETRY_INTERVAL", "0");  // the first export starts at once
  std::optional<TelemetrySession> exporting;
  {
    test::ScopedEnv endpoint("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", silent->url().c_str());
    exporting.emplace(test::create(test::metrics_config("parent")));
  }
  // The request has arrived and will never be answered: the fork comes while the telemetry
  // thread has it in flight, its connection, handles and exit-gate entry with it.
  ASSERT_TRUE(silent->wait_for(1));

  const int status = run_in_child([&healthy]() -> int {
    test::ScopedEnv endpoint("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", healthy->url().c_str());
    TelemetrySession own = test::create(test::metrics_config("child"));
    if (!test::eventually([&] { return healthy->count() >= 1; })) return 20;
    own.lifecycle()->terminate_session();  // waits for the final export to the healthy collector
    if (own.processing_allowed()) return 21;
    if (healthy->count() < 2) return 22;
    return 0;
  });
  EXPECT_EQ(status, 0) << "-1: the child hung; 20: its first export never arrived";

  // The parent's own export is untouched; a collector that is gone refuses its final exports.
  EXPECT_TRUE(exporting->processing_allowed());
  silent->stop();
  exporting->lifecycle()->terminate_session();
  EXPECT_FALSE(exporting->processing_allowed());
}

}  // namespace
}  // namespace telemetry
