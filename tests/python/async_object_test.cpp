// The FIFO mutex with hand-off, the processing pool and the awaitable objects of the SDK layer,
// over a fake record whose calls check that they never overlap.

#include "sdk/async_object.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "sdk/fifo_mutex.h"
#include "sdk/processing_pool.h"
#include "sdk/threads.h"
#include "sync_point.h"

namespace {

using zel_test::Counter;
using zel_test::Gate;

// ---- the mutex -----------------------------------------------------------------------------

// A waiter that records when it obtains the mutex; it may give it straight back.
class RecordingWaiter final : public sdk::FifoMutex::Waiter {
 public:
  RecordingWaiter(std::vector<int>& log, int id, bool keep = true) : log_(log), id_(id), keep_(keep) {}
  bool acquired() noexcept override {
    log_.push_back(id_);
    return keep_;
  }

 private:
  std::vector<int>& log_;
  int id_;
  bool keep_;
};

TEST(FifoMutex, ServesWaitersInCallOrderAndHandsOff) {
  sdk::FifoMutex mutex;
  std::vector<int> log;
  auto waiter = [&](int id, bool keep = true) { return std::make_shared<RecordingWaiter>(log, id, keep); };
  mutex.lock(waiter(1));  // free: acquired at once, on this thread
  EXPECT_EQ(log, std::vector<int>({1}));
  auto w2 = waiter(2);
  auto w3 = waiter(3, false);  // gives it straight back
  auto w4 = waiter(4);
  auto w5 = waiter(5);
  mutex.lock(w2);
  mutex.lock(w3);
  mutex.lock(w4);
  mutex.lock(w5);
  EXPECT_EQ(mutex.waiting(), 4u);
  EXPECT_TRUE(mutex.cancel(*w4));  // still waiting: leaves the queue
  EXPECT_FALSE(mutex.cancel(*w4));
  mutex.unlock();
  EXPECT_EQ(log, std::vector<int>({1, 2}));
  EXPECT_FALSE(mutex.cancel(*w2));  // has it: cannot leave any more
  mutex.unlock();                   // 3 gives it back, so 5 gets it
  EXPECT_EQ(log, std::vector<int>({1, 2, 3, 5}));
  EXPECT_TRUE(mutex.locked());
  mutex.unlock();
  EXPECT_FALSE(mutex.locked());
  EXPECT_EQ(mutex.waiting(), 0u);
}

TEST(FifoMutex, BlockingLockWaitsForEveryEarlierHolder) {
  sdk::FifoMutex mutex;
  std::vector<int> log;
  mutex.lock(std::make_shared<RecordingWaiter>(log, 1));
  mutex.lock(std::make_shared<RecordingWaiter>(log, 2));
  std::atomic<bool> got_it{false};
  std::thread blocked([&] {
    sdk::BlockingLock lock(mutex);
    got_it.store(true);
    log.push_back(3);  // ordered after 1 and 2 by the mutex
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got_it.load());
  mutex.unlock();  // to 2, from another thread than the one that locked it
  mutex.unlock();  // to the blocked thread
  blocked.join();
  EXPECT_EQ(log, std::vector<int>({1, 2, 3}));
  EXPECT_FALSE(mutex.locked());
}

// A waiter whose holder releases the mutex later, from another thread (as a pool job does).
class HandOffWaiter final : public sdk::FifoMutex::Waiter {
 public:
  HandOffWaiter(sdk::FifoMutex& mutex, int& shared, int& busy, Counter& done,
                std::vector<std::thread>& threads, std::mutex& threads_mutex)
      : mutex_(mutex),
        shared_(shared),
        busy_(busy),
        done_(done),
        threads_(threads),
        threads_mutex_(threads_mutex) {}
  bool acquired() noexcept override {
    std::lock_guard lock(threads_mutex_);
    // The waiter itself may be gone by the time the holder runs: it takes what it needs.
    threads_.emplace_back([&mutex = mutex_, &shared = shared_, &busy = busy_, &done = done_] {
      EXPECT_EQ(busy, 0);  // plain ints: a missing happens-before shows under ThreadSanitizer
      busy = 1;
      ++shared;
      busy = 0;
      mutex.unlock();
      done.add();
    });
    return true;
  }

 private:
  sdk::FifoMutex& mutex_;
  int& shared_;
  int& busy_;
  Counter& done_;
  std::vector<std::thread>& threads_;
  std::mutex& threads_mutex_;
};

TEST(FifoMutex, ConcurrentLockersCancellersAndReleasers) {
  sdk::FifoMutex mutex;
  int shared = 0;
  int busy = 0;
  Counter done;
  std::vector<std::thread> holders;
  std::mutex holders_mutex;
  std::atomic<int> cancelled{0};
  std::vector<std::thread> lockers;
  for (int t = 0; t < 4; ++t) {
    lockers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto w = std::make_shared<HandOffWaiter>(mutex, shared, busy, done, holders, holders_mutex);
        mutex.lock(w);
        if (i % 3 == 0 && mutex.cancel(*w)) cancelled.fetch_add(1);
        if (i % 5 == 0) {
          sdk::BlockingLock lock(mutex);
          EXPECT_EQ(busy, 0);
          ++shared;
        }
      }
    });
  }
  for (auto& l : lockers) l.join();
  ASSERT_TRUE(done.wait_for(static_cast<std::size_t>(200 - cancelled.load())));
  {
    std::lock_guard lock(holders_mutex);
    for (auto& h : holders) h.join();
  }
  sdk::BlockingLock last(mutex);
  EXPECT_EQ(shared, 200 - cancelled.load() + 40);
}

// ---- the pool ------------------------------------------------------------------------------

template <class F>
class FunctionJob final : public sdk::PoolJob {
 public:
  explicit FunctionJob(F f) : f_(std::move(f)) {}
  void run() override { f_(); }

 private:
  F f_;
};

template <class F>
std::unique_ptr<sdk::PoolJob> job(F f) {
  return std::make_unique<FunctionJob<F>>(std::move(f));
}

std::string kernel_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(ThreadPool, RunsEveryJobOnceOnItsNamedThreads) {
  auto built = sdk::ThreadPool::build(3);
  ASSERT_TRUE(built.ok()) << built.error();
  std::unique_ptr<sdk::ThreadPool> pool = std::move(built).value();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->size(), 3u);
  constexpr int kJobs = 300;
  std::vector<std::atomic<int>> runs(kJobs);
  std::mutex mutex;
  std::set<std::string> names;
  std::set<std::string> kernel_names;
  Counter finished;
  for (int i = 0; i < kJobs; ++i) {
    // Half of them submitted from a pool thread, as a job's end submits the next object's job.
    auto body = [&, i] {
      runs[static_cast<std::size_t>(i)].fetch_add(1);
      std::lock_guard lock(mutex);
      names.insert(sdk::this_thread_name());
      kernel_names.insert(kernel_name());
      finished.add();
    };
    if (i % 2 == 0) {
      pool->submit(job(body));
    } else {
      pool->submit(job([&pool, body] { pool->submit(job(body)); }));
    }
  }
  ASSERT_TRUE(finished.wait_for(kJobs));
  pool.reset();  // stops the threads after the queue is empty
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << i;
  EXPECT_EQ(kernel_names, std::set<std::string>{"zel-processing-"});
  for (const auto& n : names) EXPECT_TRUE(n.starts_with("zel-processing-thread-")) << n;
  EXPECT_LE(names.size(), 3u);
  EXPECT_TRUE(names.count("zel-processing-thread-0") + names.count("zel-processing-thread-1") +
                  names.count("zel-processing-thread-2") ==
              names.size());
}

TEST(ThreadPool, JobsRunInParallelUpToItsSize) {
  auto built = sdk::ThreadPool::build(2);
  ASSERT_TRUE(built.ok());
  std::unique_ptr<sdk::ThreadPool> pool = std::move(built).value();
  ASSERT_NE(pool, nullptr);
  Gate release;
  Counter started;
  for (int i = 0; i < 3; ++i) {
    pool->submit(job([&] {
      started.add();
      release.wait();
    }));
  }
  ASSERT_TRUE(started.wait_for(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(started.value(), 2u);  // the third waits for a free thread
  release.open();
  ASSERT_TRUE(started.wait_for(3));
}

TEST(ThreadPoolDeathTest, AFailureInsideAJobStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto pool = sdk::ThreadPool::build(1);
        pool.value()->submit(job([] { throw sdk::Panic("assertion failed: the invariant"); }));
        std::this_thread::sleep_for(std::chrono::seconds(20));
      },
      "thread 'zel-processing-thread-0' panicked:\nassertion failed: the invariant");
}

TEST(ThreadPool, TheGlobalPoolIsBuiltOnceWithTheEnvironmentsCount) {
  setenv("ZEL_NUM_THREADS", "+3", 1);
  std::vector<sdk::ThreadPool*> seen(8);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < seen.size(); ++i)
    callers.emplace_back([&, i] { seen[i] = sdk::get_global_thread_pool().value(); });
  for (auto& c : callers) c.join();
  ASSERT_NE(seen[0], nullptr);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->size(), 3u);
  setenv("ZEL_NUM_THREADS", "7", 1);  // changes nothing once built
  EXPECT_EQ(sdk::get_global_thread_pool().value(), seen[0]);
  EXPECT_EQ(sdk::get_global_thread_pool().value()->size(), 3u);
}

// ---- the awaitable objects -----------------------------------------------------------------

// A record with the interface of sdk::Processor: every call checks that none overlaps it and logs
// itself; `gate` can hold a call.
struct FakeRecord {
  struct State {
    std::vector<std::string> log;
    int busy = 0;
    bool initialized = false;
    Gate* gate = nullptr;  // held calls wait here once
    Counter* entered = nullptr;
    std::atomic<pthread_t> destroyed_on{};
    Counter destroyed;
  };

  explicit FakeRecord(std::shared_ptr<State> s) : state(std::move(s)) {}
  FakeRecord(FakeRecord&&) = default;
  ~FakeRecord() {
    if (state) {
      state->destroyed_on.store(pthread_self());
      state->destroyed.add();
    }
  }

  void enter(const std::string& what) {
    EXPECT_EQ(state->busy, 0) << what << " overlaps another call";
    state->busy = 1;
    state->log.push_back(what);
    if (state->entered != nullptr) state->entered->add();
    if (Gate* gate = std::exchange(state->gate, nullptr)) gate->wait();
  }
  void leave() { state->busy = 0; }

  sdk::Outcome initialize(std::uint32_t rate, std::size_t, bool) {
    enter("initialize " + std::to_string(rate));
    leave();
    if (rate == 0) return sdk::ZelError::from(ZelErrorCode_AudioConfigUnsupported);
    state->initialized = true;
    return {};
  }
  void terminate_session() {
    enter("terminate");
    leave();
  }

  std::shared_ptr<State> state;
};

// process: scales the samples by 2 and logs the first one.
struct Process {
  sdk::SampleBuffer samples;
  sdk::OpOutcome operator()(FakeRecord& record) {
    record.enter("process " + std::to_string(static_cast<int>(samples.data[0])));
    for (std::size_t i = 0; i < samples.length; ++i) samples.data[i] *= 2.0f;
    record.leave();
    if (!record.state->initialized) return sdk::ZelError::from(ZelErrorCode_NotInitialized);
    return std::move(samples);
  }
};

// Collects what the operations send, in arrival order.
struct Inbox {
  std::mutex mutex;
  std::vector<std::string> received;
  int discarded = 0;
  Counter count;

  std::string describe(sdk::OpOutcome& outcome) {
    if (std::holds_alternative<std::monostate>(outcome)) return "done";
    if (auto* s = std::get_if<sdk::SampleBuffer>(&outcome)) return "samples " + std::to_string(s->data[0]);
    if (auto* e = std::get_if<sdk::ZelError>(&outcome)) return "error " + std::to_string(e->status());
    return "failed " + std::get<sdk::TaskFailure>(outcome).message;
  }
};

class InboxReceiver final : public sdk::OpReceiver {
 public:
  InboxReceiver(Inbox& inbox, std::string tag) : inbox_(inbox), tag_(std::move(tag)) {}
  void send(sdk::OpOutcome outcome) noexcept override {
    std::lock_guard lock(inbox_.mutex);
    inbox_.received.push_back(tag_ + ": " + inbox_.describe(outcome));
    inbox_.count.add();
  }
  void discard() noexcept override {
    std::lock_guard lock(inbox_.mutex);
    ++inbox_.discarded;
  }

 private:
  Inbox& inbox_;
  std::string tag_;
};

// "p<n>": built by appending (GCC 12 warns falsely about `"p" + std::string` at -O3).
std::string tag(const char* prefix, int n) {
  std::string t(prefix);
  t.append(std::to_string(n));
  return t;
}

sdk::SampleBuffer samples(float first, std::size_t n = 4) {
  sdk::SampleBuffer b{std::make_unique<float[]>(n), n};
  for (std::size_t i = 0; i < n; ++i) b.data[i] = first + static_cast<float>(i);
  return b;
}

class AsyncObjectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("ZEL_NUM_THREADS", "4", 0); }

  std::shared_ptr<sdk::Operation> process(const sdk::AsyncObject<FakeRecord>& object, float first,
                                          Inbox& inbox) {
    return sdk::make_operation(object.cell(), Process{samples(first)},
                               std::make_unique<InboxReceiver>(inbox, tag("p", static_cast<int>(first))));
  }

  std::shared_ptr<FakeRecord::State> state = std::make_shared<FakeRecord::State>();
};

TEST_F(AsyncObjectTest, OperationsRunOneAtATimeInCallOrder) {
  sdk::AsyncObject<FakeRecord> object{FakeRecord(state)};
  Inbox inbox;
  object.initialize(48000, 480, false, std::make_unique<InboxReceiver>(inbox, "init"))->start();
  for (int i = 1; i <= 40; ++i) process(object, static_cast<float>(i), inbox)->start();
  object.terminate_session(std::make_unique<InboxReceiver>(inbox, "end"))->start();
  ASSERT_TRUE(inbox.count.wait_for(42));
  object.with_lock([](FakeRecord&) {});  // after every job has passed the mutex on
  std::vector<std::string> expected_log{"initialize 48000"};
  std::vector<std::string> expected_received{"init: done"};
  for (int i = 1; i <= 40; ++i) {
    expected_log.push_back("process " + std::to_string(i));
    expected_received.push_back(
        tag("p", i).append(": samples ").append(std::to_string(2.0f * static_cast<float>(i))));
  }
  expected_log.push_back("terminate");
  expected_received.push_back("end: done");
  EXPECT_EQ(state->log, expected_log);
  std::lock_guard lock(inbox.mutex);
  EXPECT_EQ(inbox.received, expected_received);
}

TEST_F(AsyncObjectTest, ABlockingCallerWaitsOnlyForTheOperationsBeforeIt) {
  // The sequence that deadlocks when a waiter needs a third thread to pass the mutex on: two
  // operations queued, then a blocking member on the caller's thread.
  for (int round = 0; round < 50; ++round) {
    auto s = std::make_shared<FakeRecord::State>();
    s->initialized = true;
    sdk::AsyncObject<FakeRecord> object{FakeRecord(s)};
    Inbox inbox;
    process(object, 1, inbox)->start();
    process(object, 2, inbox)->start();
    const auto seen = object.with_lock([](FakeRecord& r) { return r.state->log.size(); });
    EXPECT_EQ(seen, 2u);
    ASSERT_TRUE(inbox.count.wait_for(2));
  }
}

TEST_F(AsyncObjectTest, FailuresAndNotInitialised) {
  sdk::AsyncObject<FakeRecord> object{FakeRecord(state)};
  Inbox inbox;
  process(object, 7, inbox)->start();
  object.initialize(0, 480, false, std::make_unique<InboxReceiver>(inbox, "bad"))->start();
  ASSERT_TRUE(inbox.count.wait_for(2));
  const sdk::Outcome failed = object.initialize_blocking(0, 480, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), sdk::ZelError::Kind::AudioConfigUnsupported);
  EXPECT_TRUE(object.initialize_blocking(16000, 160, false).ok());
  std::lock_guard lock(inbox.mutex);
  EXPECT_EQ(inbox.received, std::vector<std::string>({"p7: error 3", "bad: error 4"}));
}

TEST_F(AsyncObjectTest, CancellingAWaitingOperationLeavesTheStateUntouched) {
  state->initialized = true;
  sdk::AsyncObject<FakeRecord> object{FakeRecord(state)};
  Gate hold;
  Counter entered;
  state->gate = &hold;
  state->entered = &entered;
  Inbox inbox;
  auto first = process(object, 1, inbox);
  auto second = process(object, 2, inbox);
  auto third = process(object, 3, inbox);
  first->start();
  second->start();
  third->start();
  ASSERT_TRUE(entered.wait_for(1));  // the first one's call is held
  EXPECT_FALSE(first->cancel());     // running: it will end and send
  EXPECT_TRUE(second->cancel());     // waiting: leaves the queue
  EXPECT_FALSE(second->cancel());
  hold.open();
  ASSERT_TRUE(inbox.count.wait_for(2));
  object.with_lock([](FakeRecord&) {});
  EXPECT_EQ(state->log, std::vector<std::string>({"process 1", "process 3"}));
  std::lock_guard lock(inbox.mutex);
  EXPECT_EQ(inbox.received, std::vector<std::string>({"p1: samples 2.000000", "p3: samples 6.000000"}));
  EXPECT_EQ(inbox.discarded, 1);
}

TEST_F(AsyncObjectTest, TheLastHolderDestroysTheRecordOnItsThread) {
  state->initialized = true;
  Gate hold;
  Counter entered;
  state->gate = &hold;
  state->entered = &entered;
  Inbox inbox;
  {
    sdk::AsyncObject<FakeRecord> object{FakeRecord(state)};
    process(object, 1, inbox)->start();
    ASSERT_TRUE(entered.wait_for(1));
  }  // the object is gone while its job runs
  EXPECT_EQ(state->destroyed.value(), 0u);
  hold.open();
  ASSERT_TRUE(state->destroyed.wait_for(1));
  ASSERT_TRUE(inbox.count.wait_for(1));
  EXPECT_FALSE(pthread_equal(state->destroyed_on.load(), pthread_self()));  // on the pool thread
  std::lock_guard lock(inbox.mutex);
  EXPECT_EQ(inbox.received, std::vector<std::string>({"p1: samples 2.000000"}));
}

TEST_F(AsyncObjectTest, AJobDestroyedUnrunReportsItsLossAndPassesTheMutexOn) {
  state->initialized = true;
  sdk::AsyncObject<FakeRecord> object{FakeRecord(state)};
  Inbox inbox;
  using Op = sdk::PoolOperation<FakeRecord, Process>;
  auto op = std::static_pointer_cast<Op>(process(object, 5, inbox));
  // The operation holds the mutex, as it does once its job is submitted; the job is then lost.
  std::vector<int> log;
  object.cell()->mutex.lock(std::make_shared<RecordingWaiter>(log, 0));
  { sdk::detail::OperationJob<Op> lost(op); }
  ASSERT_TRUE(inbox.count.wait_for(1));
  EXPECT_FALSE(object.cell()->mutex.locked());
  EXPECT_TRUE(state->log.empty());
  std::lock_guard lock(inbox.mutex);
  EXPECT_EQ(inbox.received, std::vector<std::string>({std::string("p5: failed ") + sdk::kLostJobText}));
}

// A record with the process call of sdk::StreamRecord in either form: a processor's, which doubles
// the block in place, or a detector's, which only reads it. It notes the samples it was given;
// zero samples are refused.
template <bool OutputsAudio>
struct FakeStream {
  static constexpr bool kOutputsAudio = OutputsAudio;
  using Sample = std::conditional_t<OutputsAudio, float, const float>;

  sdk::Outcome process(Sample* audio, std::size_t num_frames) {
    *seen = audio;
    if (num_frames == 0) return sdk::ZelError::from(ZelErrorCode_AudioConfigMismatch);
    if constexpr (OutputsAudio) {
      for (std::size_t i = 0; i < num_frames; ++i) audio[i] *= 2.0f;
    }
    return {};
  }

  const float** seen;
};

// Keeps the outcome one operation sends.
class KeepingReceiver final : public sdk::OpReceiver {
 public:
  KeepingReceiver(std::optional<sdk::OpOutcome>& outcome, Counter& sent) : outcome_(outcome), sent_(sent) {}
  void send(sdk::OpOutcome outcome) noexcept override {
    outcome_ = std::move(outcome);
    sent_.add();
  }

 private:
  std::optional<sdk::OpOutcome>& outcome_;
  Counter& sent_;
};

// Runs AsyncObject::process on a block of `length` samples (1, 2, ...); `given` is the block's
// buffer, `seen` what the record's call got.
template <bool OutputsAudio>
std::optional<sdk::OpOutcome> process_on_pool(std::size_t length, const float*& given, const float*& seen) {
  sdk::AsyncObject<FakeStream<OutputsAudio>> object{FakeStream<OutputsAudio>{&seen}};
  std::optional<sdk::OpOutcome> outcome;
  Counter sent;
  sdk::SampleBuffer block = samples(1.0f, length);
  given = block.data.get();
  object.process(std::move(block), std::make_unique<KeepingReceiver>(outcome, sent))->start();
  if (!sent.wait_for(1)) return std::nullopt;
  object.with_lock([](FakeStream<OutputsAudio>&) {});  // the job has passed the mutex on
  return outcome;
}

TEST_F(AsyncObjectTest, ProcessSendsTheBlockBackOnlyFromARecordThatWritesItsOutputOverIt) {
  const float* given = nullptr;
  const float* seen = nullptr;
  {
    // A processor: the very buffer it was given, enhanced in place, is the result.
    auto outcome = process_on_pool<true>(4, given, seen);
    ASSERT_TRUE(outcome.has_value());
    auto* block = std::get_if<sdk::SampleBuffer>(&*outcome);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(seen, given);
    EXPECT_EQ(block->data.get(), given);
    ASSERT_EQ(block->length, 4u);
    EXPECT_EQ(std::vector<float>(block->data.get(), block->data.get() + 4), std::vector<float>({2, 4, 6, 8}));
  }
  {
    // A detector reads the block in place and sends done.
    auto outcome = process_on_pool<false>(4, given, seen);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(*outcome));
    EXPECT_EQ(seen, given);
  }
  // A refusal is sent as the error, whatever the record's kind.
  std::optional<sdk::OpOutcome> refused[] = {process_on_pool<true>(0, given, seen),
                                             process_on_pool<false>(0, given, seen)};
  for (const auto& outcome : refused) {
    ASSERT_TRUE(outcome.has_value());
    auto* error = std::get_if<sdk::ZelError>(&*outcome);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->status(), ZelErrorCode_AudioConfigMismatch);
  }
}

TEST_F(AsyncObjectTest, ManyObjectsFromManyThreads) {
  constexpr int kObjects = 6;
  constexpr int kOps = 30;
  std::vector<std::shared_ptr<FakeRecord::State>> states;
  std::vector<sdk::AsyncObject<FakeRecord>> objects;
  for (int i = 0; i < kObjects; ++i) {
    states.push_back(std::make_shared<FakeRecord::State>());
    states.back()->initialized = true;
    objects.emplace_back(FakeRecord(states.back()));
  }
  Inbox inbox;
  std::vector<std::thread> callers;
  for (int i = 0; i < kObjects; ++i) {
    callers.emplace_back([&, i] {
      for (int k = 1; k <= kOps; ++k) {
        auto op = process(objects[static_cast<std::size_t>(i)], static_cast<float>(k), inbox);
        op->start();
        if (k % 7 == 0) op->cancel();
        if (k % 10 == 0) objects[static_cast<std::size_t>(i)].with_lock([](FakeRecord&) {});
      }
    });
  }
  for (auto& c : callers) c.join();
  for (auto& o : objects) o.with_lock([](FakeRecord&) {});
  for (int i = 0; i < kObjects; ++i) {
    const auto& log = states[static_cast<std::size_t>(i)]->log;
    for (std::size_t k = 1; k < log.size(); ++k) {
      EXPECT_LT(std::stoi(log[k - 1].substr(8)), std::stoi(log[k].substr(8))) << "object " << i;
    }
  }
  std::lock_guard lock(inbox.mutex);
  EXPECT_EQ(inbox.received.size() + static_cast<std::size_t>(inbox.discarded),
            static_cast<std::size_t>(kObjects * kOps));
}

}  // namespace
