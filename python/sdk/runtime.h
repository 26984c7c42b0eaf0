#pragma once
// The asynchronous runtime of the awaitable classes: one Asio io_context run by the worker threads,
// and a pool of blocking threads made on demand (for calls that block, like a model download).
// Every thread is named "zel-sdk-async-runtime" (the kernel keeps "zel-sdk-async-r").
//
// The runtime's state is shared with its threads, so a thread still running when shutdown gives up
// waiting for it (a blocking call that does not return) keeps what it touches alive and ends on its
// own later.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/result.h"
#include "sdk/task.h"

namespace sdk {

inline constexpr const char* kRuntimeThreadName = "zel-sdk-async-runtime";
inline constexpr std::size_t kMaxBlockingThreads = 512;
// An idle blocking thread ends after this long without work.
inline constexpr std::chrono::seconds kBlockingKeepAlive{10};

class Runtime {
 public:
  struct Options {
    std::size_t workers = 1;
    std::size_t max_blocking_threads = kMaxBlockingThreads;
    std::chrono::milliseconds keep_alive = kBlockingKeepAlive;
  };

  // Starts the workers. If one cannot be started, the ones started are stopped and joined and the
  // result is its error number.
  [[nodiscard]] static common::Result<std::unique_ptr<Runtime>, int> build(const Options& options);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts down first (waiting at most 10 s) unless that was done.
  ~Runtime();

  // Runs `task` on a worker. After shutdown it is never run (and is destroyed with the runtime).
  void post(std::unique_ptr<Task> task);

  // Runs `task` on a blocking thread: an idle one, else a new one while there are fewer than the
  // maximum, else after one of them becomes free. 0 on success; when no thread can take it (none
  // exists and none can be started) the error number, with `task` left to the caller. After
  // shutdown: ESRCH, `task` left to the caller.
  [[nodiscard]] int spawn_blocking(std::unique_ptr<Task>& task);

  // Stops the workers after the handler each one runs, drops blocking tasks not started, and
  // waits until every runtime thread has ended or `budget` has passed; threads still running then
  // are left to end on their own. Once only; later calls return at once.
  void shutdown(std::chrono::milliseconds budget);

  // The process that built the runtime (a forked child has none of its threads).
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  [[nodiscard]] std::size_t workers() const noexcept;

 private:
  friend struct RuntimeThreads;
  struct Shared;
  explicit Runtime(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  pid_t pid_;
  bool shut_down_ = false;
};

}  // namespace sdk
