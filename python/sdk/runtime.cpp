#include "sdk/runtime.h"

#include <pthread.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "sdk/threads.h"

namespace sdk {

struct Runtime::Shared {
  explicit Shared(const Options& o) : options(o), work(asio::make_work_guard(io)) {}

  const Options options;
  asio::io_context io;
  // Keeps run() going while there is nothing to do; dropped at shutdown.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<pthread_t> workers;  // written by build, read by shutdown

  // The blocking pool.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::unique_ptr<Task>> queue;
  std::vector<pthread_t> blocking;  // joinable blocking threads (an idle one that ends detaches itself)
  std::size_t blocking_alive = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

// Thread bodies; each owns one reference to the shared state, passed as a heap-allocated pointer.
struct RuntimeThreads {
  using SharedPtr = std::shared_ptr<Runtime::Shared>;

  static void* worker(void* arg) {
    const std::unique_ptr<SharedPtr> shared(static_cast<SharedPtr*>(arg));
    set_this_thread_name(kRuntimeThreadName);
    (*shared)->io.run();  // handlers are noexcept tasks; returns once the runtime is stopped
    return nullptr;
  }

  static void* blocking(void* arg) {
    const std::unique_ptr<SharedPtr> holder(static_cast<SharedPtr*>(arg));
    set_this_thread_name(kRuntimeThreadName);
    Runtime::Shared& s = **holder;
    std::unique_lock lock(s.mutex);
    for (;;) {
      if (s.stopping) break;
      if (!s.queue.empty()) {
        std::unique_ptr<Task> task = std::move(s.queue.front());
        s.queue.pop_front();
        lock.unlock();
        task->run();
        task.reset();
        lock.lock();
        continue;
      }
      ++s.idle;
      const bool woken =
          s.wake.wait_for(lock, s.options.keep_alive, [&] { return s.stopping || !s.queue.empty(); });
      --s.idle;
      if (!woken) {
        // Idle for the keep-alive: end. Once shutdown has begun it joins this thread instead.
        if (!s.stopping) {
          std::erase_if(s.blocking, [](pthread_t t) { return pthread_equal(t, pthread_self()) != 0; });
          pthread_detach(pthread_self());
        }
        break;
      }
    }
    --s.blocking_alive;
    return nullptr;
  }

  // Starts one blocking thread; the caller holds s.mutex.
  static int start_blocking(const SharedPtr& shared) {
    auto* arg = new SharedPtr(shared);
    pthread_t thread;
    const int error = start_named_thread(thread, &blocking, arg, kRuntimeThreadName);
    if (error != 0) {
      delete arg;
      return error;
    }
    shared->blocking.push_back(thread);
    ++shared->blocking_alive;
    return 0;
  }
};

Runtime::Runtime(std::shared_ptr<Shared> shared) : shared_(std::move(shared)), pid_(getpid()) {}

common::Result<std::unique_ptr<Runtime>, int> Runtime::build(const Options& options) {
  using SharedPtr = RuntimeThreads::SharedPtr;
  SharedPtr shared;
  try {
    shared = std::make_shared<Shared>(options);
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : ENOMEM;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  shared->workers.reserve(options.workers);
  for (std::size_t i = 0; i < options.workers; ++i) {
    auto* arg = new SharedPtr(shared);
    pthread_t thread;
    if (const int error = start_named_thread(thread, &RuntimeThreads::worker, arg, kRuntimeThreadName);
        error != 0) {
      delete arg;
      shared->work.reset();
      shared->io.stop();
      for (pthread_t started : shared->workers) pthread_join(started, nullptr);
      return error;
    }
    shared->workers.push_back(thread);
  }
  return std::unique_ptr<Runtime>(new Runtime(std::move(shared)));
}

Runtime::~Runtime() { shutdown(std::chrono::seconds(10)); }

std::size_t Runtime::workers() const noexcept { return shared_->workers.size(); }

void Runtime::post(std::unique_ptr<Task> task) {
  asio::post(shared_->io, [task = std::move(task)]() mutable {
    task->run();
    task.reset();
  });
}

int Runtime::spawn_blocking(std::unique_ptr<Task>& task) {
  Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  if (s.stopping) return ESRCH;
  // Each queued task will take one idle thread; start a thread when none is left for this one.
  const bool idle_thread_free = s.idle > s.queue.size();
  s.queue.push_back(std::move(task));
  if (idle_thread_free) {
    s.wake.notify_one();
    return 0;
  }
  if (s.blocking_alive < s.options.max_blocking_threads) {
    const int error = RuntimeThreads::start_blocking(shared_);
    if (error != 0 && s.blocking_alive == 0) {
      task = std::move(s.queue.back());
      s.queue.pop_back();
      return error;
    }
  }
  return 0;  // a thread takes it when one is free
}

void Runtime::shutdown(std::chrono::milliseconds budget) {
  if (shut_down_) return;
  shut_down_ = true;
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  const auto ms = budget.count();
  deadline.tv_sec += static_cast<time_t>(ms / 1000);
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }

  Shared& s = *shared_;
  s.work.reset();
  s.io.stop();
  std::deque<std::unique_ptr<Task>> dropped;
  std::vector<pthread_t> blocking;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    dropped.swap(s.queue);
    blocking = s.blocking;
    s.wake.notify_all();
  }
  dropped.clear();  // tasks never started

  auto join = [&](pthread_t thread) {
    if (pthread_timedjoin_np(thread, nullptr, &deadline) != 0) pthread_detach(thread);
  };
  for (pthread_t t : s.workers) join(t);
  for (pthread_t t : blocking) join(t);
}

}  // namespace sdk
