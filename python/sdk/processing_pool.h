#pragma once
// The processing pool: one process-wide set of threads "zel-processing-thread-{i}" that runs the
// blocking C calls of the awaitable classes. Built on first use with ZEL_NUM_THREADS threads
// (default: the online processors), never shut down; its threads never take the interpreter lock.
// Every job submitted runs exactly once; a failure inside a job stops the process.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "common/result.h"

namespace sdk {

class PoolJob {
 public:
  virtual ~PoolJob() = default;
  // Runs on a pool thread. An exception is a broken invariant: the process stops with its text.
  virtual void run() = 0;
};

class ThreadPool {
 public:
  // Starts `threads` threads named "zel-processing-thread-0" and on. If one cannot be started, the
  // started ones are stopped and joined, and the result is its error number.
  [[nodiscard]] static common::Result<std::unique_ptr<ThreadPool>, int> build(std::size_t threads);

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Lets the threads finish the queued jobs, then waits for them (the global pool is never
  // destroyed).
  ~ThreadPool();

  // Queues `job`; returns at once. Any thread may submit, a pool thread too.
  void submit(std::unique_ptr<PoolJob> job);

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  // The process that built the pool (a forked child has none of its threads).
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

 private:
  friend struct PoolThreads;
  struct Shared;
  ThreadPool(std::shared_ptr<Shared> shared, std::size_t size);
  std::shared_ptr<Shared> shared_;
  std::size_t size_;
  pid_t pid_;
};

// The pool, or the reason it could not be built: "failed to build zel thread pool: <error text>".
using GlobalPool = common::Result<ThreadPool*, std::string>;

// Builds the pool on the first call (N from ZEL_NUM_THREADS); concurrent first calls wait for one
// build. A failed build leaves no pool, and the next call tries again.
[[nodiscard]] GlobalPool get_global_thread_pool();

}  // namespace sdk
