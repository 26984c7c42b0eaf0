#pragma once
// The process-wide telemetry thread "zel-telemetry" and its single-threaded
// Asio runtime, on which every session task, timer and export of the process
// runs.
//
// The first session creation of the process starts the thread and waits for
// its runtime; a failed start is remembered and every later creation fails.
// The executor is never stopped or freed.
//
// A child made by fork() has no telemetry thread: the child's first creation
// starts a fresh executor, and sessions inherited from the parent end without
// waiting for a task that no longer exists in the child.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "telemetry/asio_fwd.h"

namespace telemetry {

enum class TelemetryError {
  ThreadSpawnFailed,
  BackendCreationFailed,
};

// "Could not spawn telemetry thread", "Could not create telemetry backend".
const char* display_text(TelemetryError error);
// "ThreadSpawnFailed", "BackendCreationFailed".
const char* debug_text(TelemetryError error);

// task_state of a session task (shared by the session and the task).
inline constexpr std::uint8_t kTaskRunning = 0;  // running, nobody waits for it
inline constexpr std::uint8_t kTaskAwaited = 1;  // session ended while it runs; counted
inline constexpr std::uint8_t kTaskFinished = 2;

// Session tasks whose session has ended and that have not finished yet.
class PendingTasks {
 public:
  // A session ends: its task is counted unless it has already finished.
  void session_ended(std::atomic<std::uint8_t>& task_state);
  // A task finishes: uncounts it, waking the waiters when none is left.
  void task_finished(std::atomic<std::uint8_t>& task_state);
  // Blocks, without a time-out, until no counted task is left.
  void wait_until_none();
  std::uint64_t count();

 private:
  std::mutex mutex_;
  std::condition_variable all_finished_;
  std::uint64_t count_ = 0;
};

class SharedTelemetryExecutor {
 public:
  struct Global {
    SharedTelemetryExecutor* executor;  // null exactly when error is set
    std::optional<TelemetryError> error;
  };

  // Starts the executor on the first call of the process and returns it, or
  // the error of that start; concurrent first calls wait for the same result.
  static Global global();

  // True on the telemetry thread itself.
  static bool on_telemetry_thread();

  asio::io_context& io() const { return *io_; }
  std::atomic<std::uint64_t>& live_sessions() { return live_sessions_; }
  PendingTasks& pending_tasks() { return pending_tasks_; }

  // The executor's thread lives in another process: this is a forked child.
  bool orphaned() const { return orphaned_.load(std::memory_order_relaxed); }

  SharedTelemetryExecutor(const SharedTelemetryExecutor&) = delete;
  SharedTelemetryExecutor& operator=(const SharedTelemetryExecutor&) = delete;

 private:
  explicit SharedTelemetryExecutor(asio::io_context* io) : io_(io) {}
  static Global start();
  static void on_fork_child();
  friend struct ExecutorAccess;

  asio::io_context* io_;  // owned by the telemetry thread, never freed
  std::atomic<std::uint64_t> live_sessions_{0};
  PendingTasks pending_tasks_;
  std::atomic<bool> orphaned_{false};
};

}  // namespace telemetry
