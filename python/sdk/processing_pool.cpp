/*
 * Runs queued jobs on a fixed set of worker threads. submit() appends a job and wakes one worker,
 * which takes the oldest job and runs it with the mutex released. Pool and workers meet only in
 * Shared, whose fields are guarded by its mutex. get_global_thread_pool() builds one process-wide
 * pool on first success and returns that same pool afterwards.
 */
#include "sdk/processing_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "common/env.h"
#include "common/stop.h"
#include "sdk/thread_count.h"
#include "sdk/threads.h"

namespace sdk {

struct ThreadPool::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<std::unique_ptr<PoolJob>> queue;
  std::size_t alive = 0;
  bool stopping = false;
};

struct PoolThreads {
  using SharedPtr = std::shared_ptr<ThreadPool::Shared>;

  struct Start {
    SharedPtr shared;
    std::string name;
  };

  static void run_job(PoolJob& job) noexcept {
    try {
      job.run();
    } catch (const std::exception& e) {
      stop_with(e.what());
    } catch (...) {
      stop_with("unknown exception");
    }
  }

  [[noreturn]] static void stop_with(const char* what) noexcept {
    const std::string message = "thread '" + this_thread_name() + "' panicked:\n" + what;
    common::stop(message.c_str());
  }

  static void* body(void* arg) {
    // Each worker holds its own reference, because ~ThreadPool may return once alive is 0 while
    // the last worker is still unlocking. Declared before the lock, it is released after it.
    SharedPtr shared;
    {
      const std::unique_ptr<Start> start(static_cast<Start*>(arg));
      shared = std::move(start->shared);
      set_this_thread_name(std::move(start->name));
    }
    ThreadPool::Shared& s = *shared;
    std::unique_lock lock(s.mutex);
    for (;;) {
      s.wake.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
      if (s.queue.empty()) break;  // stopping, and nothing left to run
      std::unique_ptr<PoolJob> job = std::move(s.queue.front());
      s.queue.pop_front();
      lock.unlock();
      run_job(*job);
      // The job is destroyed before the lock is retaken, so its destructor may call submit()
      // without deadlock.
      job.reset();
      lock.lock();
    }
    if (--s.alive == 0) s.ended.notify_all();
    return nullptr;
  }
};

ThreadPool::ThreadPool(std::shared_ptr<Shared> shared, std::size_t size)
    : shared_(std::move(shared)), size_(size), pid_(getpid()) {}

common::Result<std::unique_ptr<ThreadPool>, int> ThreadPool::build(std::size_t threads) {
  auto shared = std::make_shared<Shared>();
  std::vector<pthread_t> started;
  started.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    std::string name = "zel-processing-thread-" + std::to_string(i);
    auto* start = new PoolThreads::Start{shared, name};
    pthread_t thread;
    {
      std::lock_guard lock(shared->mutex);
      // Counted before the thread exists and taken back if the start fails; a started thread
      // removes its own count on leaving.
      ++shared->alive;
    }
    if (const int error = start_named_thread(thread, &PoolThreads::body, start, name); error != 0) {
      // No thread took over the start record, so it is freed here.
      delete start;
      {
        std::lock_guard lock(shared->mutex);
        --shared->alive;
        // If thread 2 fails to start, threads 0 and 1 wake, find the queue empty, leave and are
        // joined before the error is returned.
        shared->stopping = true;
        shared->wake.notify_all();
      }
      for (pthread_t t : started) pthread_join(t, nullptr);
      return error;
    }
    started.push_back(thread);
  }
  // Nothing joins the threads: they run until the process ends (or the pool is destroyed).
  for (pthread_t t : started) pthread_detach(t);
  return std::unique_ptr<ThreadPool>(new ThreadPool(std::move(shared), threads));
}

// Jobs already queued still run, since workers leave only once the queue is empty. It must not run
// on a worker of this pool, which would wait for itself.
ThreadPool::~ThreadPool() {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->wake.notify_all();
  shared_->ended.wait(lock, [this] { return shared_->alive == 0; });
}

void ThreadPool::submit(std::unique_ptr<PoolJob> job) {
  std::lock_guard lock(shared_->mutex);
  shared_->queue.push_back(std::move(job));
  shared_->wake.notify_one();
}

namespace {

// The once-cell: filled by the first successful build, never emptied.
constinit std::mutex g_pool_mutex;
constinit std::atomic<ThreadPool*> PROCESSING_POOL{nullptr};

}  // namespace

GlobalPool get_global_thread_pool() {
  if (ThreadPool* pool = PROCESSING_POOL.load(std::memory_order_acquire)) return pool;
  std::lock_guard lock(g_pool_mutex);
  // Another thread may have built the pool while this one waited for the mutex. Relaxed order is
  // enough because the store happens under the same mutex.
  if (ThreadPool* pool = PROCESSING_POOL.load(std::memory_order_relaxed)) return pool;
  const std::size_t n =
      processing_thread_count(common::env_utf8("ZEL_NUM_THREADS"), sysconf(_SC_NPROCESSORS_ONLN));
  auto built = ThreadPool::build(n);
  // Nothing is stored on failure, so the next call tries to build again.
  if (!built) return "failed to build zel thread pool: " + error_text(built.error());
  ThreadPool* pool = std::move(built).value().release();  // never destroyed
  PROCESSING_POOL.store(pool, std::memory_order_release);
  return pool;
}

}  // namespace sdk
