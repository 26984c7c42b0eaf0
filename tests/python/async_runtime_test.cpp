// The asynchronous runtime (workers, blocking threads, shutdown), the native half of the bridge and
// the thread counts read from the environment.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/env.h"
#include "sdk/bridge.h"
#include "sdk/runtime.h"
#include "sdk/thread_count.h"
#include "sdk/threads.h"
#include "support/quiet_fork.h"
#include "sync_point.h"

namespace {

using zel_test::Counter;
using zel_test::Gate;

// ---- thread counts -------------------------------------------------------------------------

struct CountCase {
  // Text handed to both count functions, with the results expected from each side by side.
  const char* value;  // null: unset
  std::size_t runtime_workers;
  std::size_t pool_threads;  // with 6 online processors
};

// Both functions get the same text but fall back differently: unusable text gives 1 runtime
// worker, while the pool takes the processor count, here 6. Usable text gives its number to both,
// capped at 65535, so "70000" yields 65535 twice. Zero counts as unusable, as do surrounding
// spaces and a second sign.
TEST(ThreadCount, TableOfValues) {
  const CountCase cases[] = {
      {nullptr, 1, 6},
      {"", 1, 6},
      {"0", 1, 6},
      {"-1", 1, 6},
      {"+", 1, 6},
      {" 4", 1, 6},
      {"4 ", 1, 6},
      {"4x", 1, 6},
      {"abc", 1, 6},
      {"++4", 1, 6},
      {"4", 4, 4},
      {"+4", 4, 4},
      {"0004", 4, 4},
      {"65535", 65535, 65535},
      {"70000", 65535, 65535},
      {"18446744073709551615", 65535, 65535},  // the largest word: capped, never started
      {"18446744073709551616", 1, 6},          // one more: not a word at all
      {"99999999999999999999999", 1, 6},
  };
  for (const auto& c : cases) {
    // The quotes make a leading or trailing space visible in a failure message.
    const std::string name = c.value ? std::string("'") + c.value + "'" : "unset";
    // An unset variable and an empty one are different inputs, nullopt against an empty view,
    // though both must lead to the defaults.
    const auto value = c.value ? std::optional<std::string_view>(c.value) : std::nullopt;
    EXPECT_EQ(sdk::runtime_worker_count(value), c.runtime_workers) << name;
    EXPECT_EQ(sdk::processing_thread_count(value, 6), c.pool_threads) << name;
  }
  EXPECT_EQ(common::parse_u64("18446744073709551615"), std::optional<std::uint64_t>(UINT64_MAX));
  // The parser accepts a zero, whereas the counts above treat "0" as unusable.
  EXPECT_EQ(common::parse_u64("+0"), std::optional<std::uint64_t>(0));
  // A failed processor query counts as one.
  EXPECT_EQ(sdk::processing_thread_count(std::nullopt, 0), 1u);
  EXPECT_EQ(sdk::processing_thread_count(std::nullopt, -1), 1u);
  // The 65535 cap also holds for a count taken from the processors, not just for one given as
  // text.
  EXPECT_EQ(sdk::processing_thread_count(std::nullopt, 100000), 65535u);
}

// ---- the runtime ---------------------------------------------------------------------------

template <class F>
class FunctionTask final : public sdk::Task {
 public:
  explicit FunctionTask(F f, std::atomic<int>* destroyed = nullptr)
      : f_(std::move(f)), destroyed_(destroyed) {}
  // Counts destruction whether or not run() was called, which lets a test tell a dropped task from
  // a leaked one.
  ~FunctionTask() override {
    if (destroyed_ != nullptr) destroyed_->fetch_add(1);
  }
  // An exception leaving the callable would end the process, since run() is noexcept.
  void run() noexcept override { f_(); }

 private:
  F f_;
  // Not owned and may be null; when set, it must outlive the task.
  std::atomic<int>* destroyed_;
};

// Deduces the lambda's type so that callers can write it inline. The lambdas here mostly capture
// locals by reference, so those locals have to stay alive until the task has run or been
// destroyed.
template <class F>
std::unique_ptr<sdk::Task> task(F f, std::atomic<int>* destroyed = nullptr) {
  return std::make_unique<FunctionTask<F>>(std::move(f), destroyed);
}

// Asks the kernel for the calling thread's name, which Linux limits to 15 characters plus the
// terminator, so 32 bytes are ample.
std::string kernel_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Records a test failure and returns null when the runtime cannot be built. The error text is
// evaluated only on failure, because gtest skips the streamed message when the check passes.
std::unique_ptr<sdk::Runtime> build(sdk::Runtime::Options options) {
  auto built = sdk::Runtime::build(options);
  EXPECT_TRUE(built.ok()) << built.error();
  if (!built) return nullptr;
  std::unique_ptr<sdk::Runtime> runtime = std::move(built).value();
  EXPECT_NE(runtime, nullptr);
  return runtime;
}

TEST(Runtime, WorkersRunPostedTasksUnderTheirName) {
  auto runtime = build({.workers = 3});
  ASSERT_EQ(runtime->workers(), 3u);
  std::mutex mutex;
  std::set<std::string> names;
  std::set<std::string> kernel_names;
  Counter ran;
  for (int i = 0; i < 50; ++i) {
    runtime->post(task([&] {
      {
        std::lock_guard lock(mutex);
        names.insert(sdk::this_thread_name());
        kernel_names.insert(kernel_name());
      }
      ran.add();
    }));
  }
  // Each task inserts its names before adding to the counter, so once 50 is reached both sets are
  // complete and can be read without the lock.
  ASSERT_TRUE(ran.wait_for(50));
  EXPECT_EQ(names, std::set<std::string>{"zel-sdk-async-runtime"});
  EXPECT_EQ(kernel_names, std::set<std::string>{"zel-sdk-async-r"});  // the kernel keeps 15 bytes
  EXPECT_EQ(runtime->pid(), getpid());
}

// Five tasks compete for three threads, and each holds its thread at the gate. Three start and two
// must queue; a set of three thread ids at the end shows that no fourth thread was made.
TEST(Runtime, BlockingThreadsAreMadeOnDemandUpToTheMaximum) {
  auto runtime = build({.workers = 1, .max_blocking_threads = 3});
  Gate release;
  Counter started;
  Counter finished;
  std::mutex mutex;
  std::set<pthread_t> threads;
  for (int i = 0; i < 5; ++i) {
    auto t = task([&] {
      {
        std::lock_guard lock(mutex);
        threads.insert(pthread_self());
        EXPECT_EQ(sdk::this_thread_name(), "zel-sdk-async-runtime");
      }
      started.add();
      release.wait();
      finished.add();
    });
    ASSERT_EQ(runtime->spawn_blocking(t), 0);
    // An accepted task is moved out of the caller's pointer, leaving it null.
    EXPECT_EQ(t, nullptr);
  }
  ASSERT_TRUE(started.wait_for(3));  // three at once: the maximum
  EXPECT_EQ(started.value(), 3u);
  release.open();
  ASSERT_TRUE(finished.wait_for(5));  // the other two ran on the same threads afterwards
  std::lock_guard lock(mutex);
  EXPECT_EQ(threads.size(), 3u);
}

TEST(Runtime, AnIdleBlockingThreadIsReusedThenEnds) {
  // The 50 ms keep-alive is short enough for the test to outlast: round 1 sleeps 200 ms, so round
  // 2 has to work after the idle thread had time to end.
  auto runtime = build({.workers = 1, .keep_alive = std::chrono::milliseconds(50)});
  for (int round = 0; round < 3; ++round) {
    Counter done;
    auto t = task([&] { done.add(); });
    ASSERT_EQ(runtime->spawn_blocking(t), 0);
    ASSERT_TRUE(done.wait_for(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(round == 1 ? 200 : 0));  // let it end once
  }
  runtime->shutdown(std::chrono::seconds(10));
}

// Occupies the single worker and the single blocking thread, queues five more tasks behind them,
// then checks that shutdown discards those five without running them.
TEST(Runtime, ShutdownDropsWhatDidNotStartAndRefusesNewWork) {
  auto runtime = build({.workers = 1, .max_blocking_threads = 1});
  Gate hold;
  Counter worker_busy;
  std::atomic<int> destroyed{0};
  std::atomic<int> ran{0};
  // The worker is held, so later posts queue behind it; the one blocking thread likewise.
  runtime->post(task([&] {
    worker_busy.add();
    hold.wait();
  }));
  ASSERT_TRUE(worker_busy.wait_for(1));
  Counter blocking_busy;
  auto first = task([&] {
    blocking_busy.add();
    hold.wait();
  });
  ASSERT_EQ(runtime->spawn_blocking(first), 0);
  ASSERT_TRUE(blocking_busy.wait_for(1));
  for (int i = 0; i < 4; ++i) runtime->post(task([&] { ran.fetch_add(1); }, &destroyed));
  auto queued = task([&] { ran.fetch_add(1); }, &destroyed);
  ASSERT_EQ(runtime->spawn_blocking(queued), 0);

  // shutdown() waits for the held tasks, so another thread has to open the gate. The 50 ms delay
  // lets shutdown begin first; were the gate opened earlier, the queued tasks could run.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    hold.open();
  });
  runtime->shutdown(std::chrono::seconds(10));
  opener.join();
  EXPECT_EQ(ran.load(), 0);
  auto late = task([&] { ran.fetch_add(1); });
  EXPECT_EQ(runtime->spawn_blocking(late), ESRCH);
  EXPECT_NE(late, nullptr);  // given back
  runtime.reset();
  // Four posted tasks and one queued blocking task carry the counter; the two holding tasks and
  // the late one do not.
  EXPECT_EQ(destroyed.load(), 5);  // the unrun tasks were destroyed, none run
  EXPECT_EQ(ran.load(), 0);
}

TEST(Runtime, ShutdownStopsWaitingForAStuckBlockingThreadAtItsBudget) {
  auto runtime = build({.workers = 2});
  Gate stuck;
  Counter entered;
  std::atomic<bool> finished{false};
  Counter after;
  auto t = task([&] {
    entered.add();
    stuck.wait();
    finished.store(true);
    after.add();
  });
  ASSERT_EQ(runtime->spawn_blocking(t), 0);
  ASSERT_TRUE(entered.wait_for(1));
  // Nobody opens the gate before this call, so it can return only by giving up after 100 ms.
  runtime->shutdown(std::chrono::milliseconds(100));
  EXPECT_FALSE(finished.load());  // shutdown returned while the task was still held
  runtime.reset();                // the straggler keeps the state it uses
  stuck.open();
  // The task touches this counter last, so waiting on it keeps the captured locals alive for as
  // long as the task needs them.
  EXPECT_TRUE(after.wait_for(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the detached thread end
}

// ---- the bridge ----------------------------------------------------------------------------

TEST(Bridge, StatesPostsAndSpawns) {
  sdk::Bridge bridge;
  EXPECT_EQ(bridge.state(), sdk::Bridge::State::NoRuntime);
  auto t = task([] {});
  EXPECT_FALSE(bridge.post(t));
  // A refused post leaves the task with the caller.
  EXPECT_NE(t, nullptr);

  auto runtime = build({.workers = 1});
  bridge.offer(runtime.get());
  auto other = build({.workers = 1});
  bridge.offer(other.get());  // the first offer stays
  EXPECT_EQ(bridge.state(), sdk::Bridge::State::Ready);

  Counter ran;
  std::mutex mutex;
  std::set<std::string> where;
  for (int i = 0; i < 10; ++i) {
    auto posted = task([&] {
      {
        std::lock_guard lock(mutex);
        where.insert(sdk::this_thread_name());
      }
      ran.add();
    });
    ASSERT_TRUE(bridge.post(posted));
    EXPECT_EQ(posted, nullptr);
  }
  // Starts at a value other than 0, so the check below proves that the call wrote it.
  int error = -1;
  auto blocking = task([&] { ran.add(); });
  ASSERT_TRUE(bridge.spawn_blocking(blocking, error));
  EXPECT_EQ(error, 0);
  // Ten posted tasks plus one blocking task.
  ASSERT_TRUE(ran.wait_for(11));

  // The runtime itself is still running here; the refusals below come from the bridge being
  // closed. The same task can be offered twice because each refusal hands it back.
  bridge.close();
  EXPECT_EQ(bridge.state(), sdk::Bridge::State::ShutDown);
  auto late = task([&] { ran.add(); });
  EXPECT_FALSE(bridge.post(late));
  EXPECT_NE(late, nullptr);
  EXPECT_FALSE(bridge.spawn_blocking(late, error));
  EXPECT_EQ(error, ESRCH);
}

TEST(Bridge, ClosingPythonWaitsForTheThreadsInsideAndLetsNoneIn) {
  sdk::Bridge bridge;
  Gate inside;
  Gate leave;
  std::atomic<bool> left{false};
  std::thread runtime_thread([&] {
    ASSERT_TRUE(bridge.enter_python());
    inside.open();
    leave.wait();
    // Set before leaving, so a closer that really waited must see it as true.
    left.store(true);
    bridge.leave_python();
  });
  ASSERT_TRUE(inside.wait());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    bridge.close_python();
    closed.store(true);
    EXPECT_TRUE(left.load());  // it waited for the thread inside
  });
  // Gives the closer time to return too early, which the next check would catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed.load());
  leave.open();
  closer.join();
  runtime_thread.join();
  EXPECT_FALSE(bridge.enter_python());
}

TEST(Bridge, ManyThreadsRaceTheShutdownSteps) {
  // Completions arriving from other threads while the runtime shuts down: each one is either run
  // (and inside Python only before close_python returns) or given back, never lost in between.
  for (int round = 0; round < 20; ++round) {
    sdk::Bridge bridge;
    auto runtime = build({.workers = 2});
    bridge.offer(runtime.get());
    std::atomic<int> refused{0};
    std::atomic<int> entered{0};
    std::atomic<bool> python_closed{false};
    std::atomic<int> entered_late{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s) {
      senders.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          auto t = task([&] {
            if (!bridge.enter_python()) return;
            // The flag is raised only after close_python() has returned, so seeing it from inside
            // means a thread was let in too late.
            if (python_closed.load()) entered_late.fetch_add(1);
            entered.fetch_add(1);
            bridge.leave_python();
          });
          if (!bridge.post(t)) refused.fetch_add(1);
        }
      });
    }
    // The shutdown order under test: refuse new posts, stop the runtime, then close Python. The
    // senders keep posting throughout.
    bridge.close();
    runtime->shutdown(std::chrono::seconds(10));
    bridge.close_python();
    python_closed.store(true);
    // The senders use the bridge, which was given a plain pointer to the runtime, so they must
    // finish before the runtime is destroyed.
    for (auto& s : senders) s.join();
    runtime.reset();
    EXPECT_EQ(entered_late.load(), 0);
    // Four senders post 50 tasks each, 200 in all. The sum may be lower, because a task dropped by
    // shutdown or turned away by enter_python() adds to neither count.
    EXPECT_LE(entered.load() + refused.load(), 200);
  }
}

TEST(Bridge, AForkedChildSeesItself) {
  sdk::Bridge bridge;
  auto runtime = build({.workers = 1});
  bridge.offer(runtime.get());
  const pid_t child = support::fork_when_others_asleep();
  ASSERT_GE(child, 0);
  // The child reports through its exit code and leaves with _exit, so it neither returns into
  // gtest to run further tests nor runs the parent's exit handlers.
  if (child == 0) _exit(bridge.state() == sdk::Bridge::State::ForkedChild ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The fork must not change what the parent sees.
  EXPECT_EQ(bridge.state(), sdk::Bridge::State::Ready);
}

}  // namespace
