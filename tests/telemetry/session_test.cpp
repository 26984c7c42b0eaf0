// Sessions on the telemetry thread: start of the thread, the session task's
// phases as seen through the user-metrics seam, and the ordering of session
// ends across the process.

#include "telemetry/session.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <new>
#include <set>
#include <thread>

#include "session_support.h"
#include "support/alloc_counter.h"
#include "telemetry/updater.h"

namespace telemetry {
namespace {

using test::create;
using test::eventually;
using test::metrics_config;
using test::MetricsLog;
using test::ScopedEnv;
using test::ScopedMetrics;

// Creates real sessions and reads their effects from outside: the live-session counter, the count
// of awaited tasks, the processing flag and a log of metrics events. The session tasks run on one
// telemetry thread that the whole process shares, so no test may leave a session alive for the
// next. When a session ends while others live, its effects arrive later and are polled with
// eventually; the end of the last live session, made off that thread, waits for the tasks, so its
// effects are checked directly. Environment and metrics overrides are set up before the sessions
// that should see them. The helper dereferences the shared executor, which exists only after a
// successful start.
SharedTelemetryExecutor& executor() { return *SharedTelemetryExecutor::global().executor; }

// Must stay the first test of this file: it covers the first start of the thread.
TEST(TelemetryExecutor, ConcurrentFirstCreationsStartOneNamedThread) {
  // The first creation starts the thread, so the count is zero here. Any session created earlier
  // in the process would break this baseline.
  EXPECT_EQ(test::count_telemetry_threads(), 0);
  // Two parties, this thread and the other one, leave the barrier together, so both creations can
  // compete for the first start.
  std::barrier sync(2);
  std::optional<TelemetrySession> a;
  std::optional<TelemetrySession> b;
  std::thread other([&] {
    sync.arrive_and_wait();
    a.emplace(create());
  });
  sync.arrive_and_wait();
  b.emplace(create());
  other.join();
  EXPECT_EQ(test::count_telemetry_threads(), 1);
  // This runs on the test's own thread, so the answer is false although the telemetry thread
  // exists by now.
  EXPECT_FALSE(SharedTelemetryExecutor::on_telemetry_thread());
  // The session in b is still live, so this end does not wait for its task; the next reset waits
  // for both.
  a.reset();
  b.reset();  // the last live session: returns once both tasks have finished
  EXPECT_FALSE(a.has_value());

  // The thread outlives every session and serves the next one.
  TelemetrySession c = create();
  EXPECT_EQ(test::count_telemetry_threads(), 1);
  // With a and b gone, c is the last live session. The call waits for its task, so the flag can be
  // read without polling.
  c.lifecycle()->terminate_session();
  EXPECT_FALSE(c.processing_allowed());
}

TEST(TelemetrySession, RecordsIdentityAndSettings) {
  // A leading plus sign is accepted: "+7" must be read as 7 seconds.
  ScopedEnv interval("ZEL_TELEMETRY_INTERVAL", "+7");
  TelemetrySession s = create(metrics_config("id-1", false, std::chrono::milliseconds(1500)), "m-42");
  // The session keeps the plain version. The wrapper suffix, as in "0.25.1-c", appears only in the
  // identity handed to the metrics.
  EXPECT_EQ(s.sdk_version(), "0.25.1");
  EXPECT_EQ(s.model_id(), "m-42");
  EXPECT_EQ(s.wrapper(), SdkWrapper::C);
  EXPECT_EQ(s.telemetry_interval_seconds(), 7u);
  EXPECT_EQ(s.config().export_interval, std::chrono::milliseconds(1500));
  // Metrics are disabled in this configuration, so there is no publisher, yet processing stays
  // allowed: the two do not depend on each other.
  EXPECT_EQ(s.publisher(), nullptr);
  EXPECT_TRUE(s.processing_allowed());
}

TEST(TelemetrySession, WithoutConfigurationTheEnvironmentDecides) {
  {
    ScopedEnv enable("ZEL_SDK_OTEL_ENABLE", "1");
    TelemetrySession s = create();
    EXPECT_TRUE(s.config().enable);
    EXPECT_NE(s.publisher(), nullptr);
  }
  {
    // Not every non-empty value enables metrics: "1" does, "yes" does not. The separate scopes end
    // the first session and its override before this one is set.
    ScopedEnv enable("ZEL_SDK_OTEL_ENABLE", "yes");
    TelemetrySession s = create();
    EXPECT_FALSE(s.config().enable);
    EXPECT_EQ(s.publisher(), nullptr);
  }
}

TEST(TelemetrySession, LastSessionEndReturnsAfterItsTaskClearedTheFlag) {
  TelemetrySession s = create();
  EXPECT_TRUE(s.processing_allowed());
  // An updater carries the processing flag as it was at begin, so a fresh one is needed after the
  // end to see the change.
  EXPECT_TRUE(TelemetryUpdater::begin(s).allowed);
  s.lifecycle()->terminate_session();
  EXPECT_FALSE(s.processing_allowed());
  EXPECT_FALSE(TelemetryUpdater::begin(s).allowed);
  EXPECT_EQ(executor().pending_tasks().count(), 0u);
}

TEST(TelemetrySession, TerminateTwiceThenDestroyEndsOnce) {
  // This is a reference to the live counter, so every load below sees the current value. Comparing
  // with the count taken beforehand keeps the test independent of the absolute number.
  std::atomic<std::uint64_t>& live = executor().live_sessions();
  const std::uint64_t before = live.load();
  std::optional<TelemetrySession> a(create());
  TelemetrySession b = create();
  EXPECT_EQ(live.load(), before + 2);
  a->lifecycle()->terminate_session();
  // The second call must not count down again: two sessions make before + 2, the first end leaves
  // before + 1, and this one changes nothing.
  a->lifecycle()->terminate_session();
  EXPECT_EQ(live.load(), before + 1);
  EXPECT_TRUE(a->lifecycle()->terminated());
  // Session b is still live, so the end of a returned without waiting and its task may clear the
  // flag a little later.
  EXPECT_TRUE(eventually([&] { return !a->processing_allowed(); }));
  // The destructor also ends a session, but this one has already ended, so the counter stays at
  // before + 1 for b.
  a.reset();
  EXPECT_EQ(live.load(), before + 1);
  EXPECT_TRUE(b.processing_allowed());
}

TEST(TelemetrySession, MoveAssignmentEndsTheSessionItReplaces) {
  TelemetrySession a = create(metrics_config("kept", false), "model-a");
  TelemetrySession b = create(metrics_config("moved", false), "model-b");
  // Both handles are held separately, because after the move neither session object can show which
  // lifecycle was ended and which was carried over.
  const std::shared_ptr<LifecycleHandle> replaced = a.lifecycle();
  const std::shared_ptr<LifecycleHandle> moved = b.lifecycle();
  a = std::move(b);
  EXPECT_TRUE(replaced->terminated());
  // Being moved from is not an end: the session of b lives on inside a, with the same handle.
  EXPECT_FALSE(moved->terminated());
  EXPECT_EQ(a.model_id(), "model-b");
  EXPECT_EQ(a.lifecycle(), moved);
  EXPECT_TRUE(a.processing_allowed());
}

// A metrics flush held back keeps the first session's task from finishing:
// ending that session returns at once while another is live, and ending the
// last one returns only after the held flush completed.
TEST(TelemetrySession, OnlyTheLastLiveSessionWaitsForTheTasks) {
  auto log = std::make_shared<MetricsLog>(/*hold_flush=*/true);
  ScopedMetrics metrics(log);
  TelemetrySession first = create(metrics_config("first"));
  // Held in an optional so that another thread can destroy it later and measure when the
  // destructor returns.
  std::optional<TelemetrySession> last(create());

  std::atomic<bool> first_returned{false};
  // The end runs on its own thread so that the test thread can watch whether it returns while the
  // flush is still held.
  std::thread end_first([&] {
    first.lifecycle()->terminate_session();
    first_returned.store(true);
  });
  ASSERT_TRUE(eventually([&] { return first_returned.load(); })) << "a non-last session end waited";
  end_first.join();
  // The log has no entry until the task has built its metrics, so the lookup is tested before it
  // is dereferenced.
  ASSERT_TRUE(eventually([&] { return log->find("first") && log->find("first")->held_flush; }));
  // The flag is cleared before the final flush.
  EXPECT_FALSE(first.processing_allowed());
  EXPECT_FALSE(TelemetryUpdater::begin(first).allowed);

  std::atomic<bool> flush_released{false};
  std::atomic<bool> released_when_returned{false};
  std::atomic<bool> last_returned{false};
  std::thread end_last([&] {
    last.reset();
    // Read immediately after the reset returns: it is true only if the destructor outlasted the
    // release of the flush.
    released_when_returned.store(flush_released.load());
    last_returned.store(true);
  });
  // Give a wrongly early return the chance to show, then release the flush.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(last_returned.load());
  // The marker is set before the release. In the opposite order the destructor could return
  // between the two steps and a correct run would record false.
  flush_released.store(true);
  ASSERT_TRUE(log->release_flush("first"));
  end_last.join();
  EXPECT_TRUE(released_when_returned.load());
  EXPECT_EQ(executor().pending_tasks().count(), 0u);
}

TEST(SessionTask, EndedDuringTheStartDelayFlushesWithoutPeriodicExport) {
  ScopedEnv interval("ZEL_TELEMETRY_INTERVAL", nullptr);  // 5 s and more
  auto log = std::make_shared<MetricsLog>();
  ScopedMetrics metrics(log);
  TelemetrySession s = create(metrics_config("delayed"));
  // Waiting for the metrics to exist places the termination inside the start delay, after the
  // setup and before any periodic export.
  ASSERT_TRUE(eventually([&] { return log->find("delayed").has_value(); }));
  s.lifecycle()->terminate_session();
  // The whole list is compared, so a "loop" or "stop" event would fail the test. It is complete
  // because the end of the only live session waited.
  EXPECT_EQ(log->events("delayed"), std::vector<std::string>{"flush"});
  EXPECT_FALSE(s.processing_allowed());
}

// The session can end before its task has run at all, so the task must still go through setup and
// final flush when it finds the end already requested.
TEST(SessionTask, DroppedRightAfterCreationStillRunsTheTermination) {
  auto log = std::make_shared<MetricsLog>();
  ScopedMetrics metrics(log);
  { TelemetrySession s = create(metrics_config("dropped")); }
  // The drop of the only live session waited for the task: it built its
  // metrics and flushed them once.
  EXPECT_EQ(log->events("dropped"), std::vector<std::string>{"flush"});
  EXPECT_EQ(executor().pending_tasks().count(), 0u);
}

TEST(SessionTask, SteadyStateExportsWithTheConfiguredPeriod) {
  ScopedEnv interval("ZEL_TELEMETRY_INTERVAL", "0");  // no start delay
  auto log = std::make_shared<MetricsLog>();
  ScopedMetrics metrics(log);
  const struct {
    const char* id;
    std::chrono::nanoseconds interval;
    const char* loop;
  } cases[] = {
      {"p1500", std::chrono::milliseconds(1500), "loop 1500000000"},
      {"p0", std::chrono::nanoseconds(0), "loop 60000000000"},  // zero means 60 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    TelemetrySession s = create(metrics_config(c.id, true, c.interval));
    // The end must come after the loop has started; an earlier one could take the path with a
    // flush alone.
    ASSERT_TRUE(eventually([&] { return log->has_event(c.id, c.loop); }));
    s.lifecycle()->terminate_session();
    // The order matters: the periodic loop stops before the final flush. Each pass ends its only
    // session, so the log is complete here.
    EXPECT_EQ(log->events(c.id), (std::vector<std::string>{c.loop, "stop", "flush"}));
  }
}

TEST(SessionTask, MetricsCarryTheSessionIdentity) {
  auto log = std::make_shared<MetricsLog>();
  ScopedMetrics metrics(log);
  {
    TelemetrySession configured = create(metrics_config("given"), "model-a");
    TelemetrySession empty = create(metrics_config(std::string()), "model-b");
    // Generated ids are not known in advance, so these two sessions share a model name by which
    // their entries are found below.
    TelemetrySession g1 = create(metrics_config(std::nullopt), "model-c");
    TelemetrySession g2 = create(metrics_config(std::nullopt), "model-c");
    // The sessions are destroyed when this block closes, so the test first waits until all four
    // have built their metrics.
    ASSERT_TRUE(eventually([&] { return log->created() == 4; }));
  }
  const auto given = log->find("given");
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->identity.model_id, "model-a");
  EXPECT_EQ(given->identity.sdk_version, "0.25.1-c");
  const auto empty = log->find("");
  ASSERT_TRUE(empty.has_value());  // kept as an empty id, not replaced
  EXPECT_EQ(empty->identity.model_id, "model-b");
  // The two sessions without an id got different generated ones.
  std::set<std::string> generated;
  for (const MetricsLog::Entry& e : log->all()) {
    if (e.identity.model_id == "model-c") generated.insert(e.identity.session_id);
  }
  // The set drops duplicates, so a size of two proves that the generated ids differ.
  EXPECT_EQ(generated.size(), 2u);
  EXPECT_EQ(generated.count(""), 0u);
}

TEST(SessionTask, DisabledMetricsNeverAttach) {
  auto log = std::make_shared<MetricsLog>();
  ScopedMetrics metrics(log);
  TelemetrySession s = create(metrics_config("off", /*enable=*/false));
  s.lifecycle()->terminate_session();
  // The termination waited for the task to finish, so zero means that metrics were never built,
  // not that they were still to come.
  EXPECT_EQ(log->created(), 0u);
  EXPECT_FALSE(s.processing_allowed());
}

TEST(SessionTask, MetricsThatCannotBeBuiltLeaveTheSessionWithout) {
  std::atomic<int> asked{0};
  ScopedMetrics metrics(
      [&asked](asio::io_context&, const MetricsIdentity&, StatisticsReader, ExporterSettings) {
        // The factory counts the request and returns null, which stands for metrics that could not
        // be built.
        ++asked;
        return std::unique_ptr<SessionMetrics>();
      });
  ScopedEnv interval("ZEL_TELEMETRY_INTERVAL", "0");
  TelemetrySession s = create(metrics_config("broken"));
  ASSERT_TRUE(eventually([&] { return asked.load() == 1; }));
  // Publishing keeps working although nobody reads.
  for (int i = 0; i < 3; ++i) {
    TelemetryUpdater u = TelemetryUpdater::begin(s);
    std::move(u).finish(s);
  }
  // The updater leaves the call counter at zero for its caller to set, and this loop never sets
  // it: three merged records give 0 + 0 + 0.
  EXPECT_EQ(s.publisher()->pending().process_calls, 0u);  // the caller counts calls
  s.lifecycle()->terminate_session();
  EXPECT_FALSE(s.processing_allowed());
}

// Ending the last live session on the telemetry thread itself must not wait:
// the tasks it would wait for need that very thread.
TEST(TelemetrySession, EndOnTheTelemetryThreadNeverWaitsForItself) {
  std::atomic<bool> done{false};
  std::atomic<bool> was_on_thread{false};
  // The handler runs on the telemetry thread, so the session inside it is both created and dropped
  // there, as the only live one.
  asio::post(executor().io(), [&] {
    was_on_thread.store(SharedTelemetryExecutor::on_telemetry_thread());
    { TelemetrySession s = create(); }
    done.store(true);
  });
  ASSERT_TRUE(eventually([&] { return done.load(); })) << "the telemetry thread waited for itself";
  EXPECT_TRUE(was_on_thread.load());
  // Its task still runs to its end afterwards.
  EXPECT_TRUE(eventually([&] { return executor().pending_tasks().count() == 0; }));
}

TEST(PendingTasks, CountsOnlyTasksStillRunning) {
  PendingTasks pending;
  // One state byte belongs to each task. It goes from running to finished, directly if the task
  // ends first, or through awaited if its session does.
  std::atomic<std::uint8_t> finished{kTaskRunning};
  pending.task_finished(finished);  // the task ends first
  pending.session_ended(finished);  // ... then its session: not counted
  EXPECT_EQ(finished.load(), kTaskFinished);
  EXPECT_EQ(pending.count(), 0u);
  pending.wait_until_none();  // returns at once

  std::atomic<std::uint8_t> running{kTaskRunning};
  // The session ends while its task runs, so the state becomes awaited and the task is counted
  // until it finishes.
  pending.session_ended(running);
  EXPECT_EQ(running.load(), kTaskAwaited);
  EXPECT_EQ(pending.count(), 1u);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    pending.wait_until_none();
    woke.store(true);
  });
  // The waiter may already sleep or may not have started waiting yet; both orders must let it
  // return.
  pending.task_finished(running);
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(running.load(), kTaskFinished);
  EXPECT_EQ(pending.count(), 0u);
}

TEST(TelemetryUpdater, BeginAndFinishAllocateNothing) {
  TelemetrySession on = create(metrics_config("alloc"));
  TelemetrySession off = create(metrics_config("alloc-off", false));
  // Counting starts after both sessions exist, so the allocations of their creation are left out
  // and only begin and finish are measured.
  alloc_counter::arm();
  for (int i = 0; i < 100; ++i) {
    TelemetryUpdater u = TelemetryUpdater::begin(on);
    u.otel->process_calls = 1;
    std::move(u).finish(on);
    TelemetryUpdater v = TelemetryUpdater::begin(off);
    std::move(v).finish(off);
  }
  EXPECT_EQ(alloc_counter::disarm(), 0u);
  // Nothing has read the channel yet, so the 100 calls are still pending as one merged record,
  // each adding 1.
  EXPECT_EQ(on.publisher()->pending().process_calls, 100u);
}

TEST(TelemetryUpdater, BeginFollowsTheSessionSettings) {
  ScopedEnv snr("ZEL_SDK_OTEL_SNR_SPEECH_THRESHOLD", "-20");
  // The threshold is taken from the environment here, so the override above has to be in place
  // first.
  OpenTelemetryConfig on_config = OpenTelemetryConfig::default_from_env();
  on_config.enable = true;
  TelemetrySession on = create(on_config);
  TelemetrySession off = create(metrics_config(std::nullopt, false));
  const TelemetryUpdater a = TelemetryUpdater::begin(on);
  EXPECT_TRUE(a.start.has_value());
  EXPECT_TRUE(a.internal.has_value());
  ASSERT_TRUE(a.otel.has_value());
  EXPECT_EQ(*a.otel, StatisticsSnapshot{});
  // The threshold of -20 is converted from decibels to a power ratio: 10^(-20/10) = 0.01.
  EXPECT_FLOAT_EQ(a.snr_speech_threshold, 0.01f);
  EXPECT_TRUE(a.allowed);
  const TelemetryUpdater b = TelemetryUpdater::begin(off);
  // Without metrics no start time is taken and no record is opened, but the internal statistics
  // are present in both cases.
  EXPECT_FALSE(b.start.has_value());
  EXPECT_TRUE(b.internal.has_value());
  EXPECT_FALSE(b.otel.has_value());
}

}  // namespace
}  // namespace telemetry
