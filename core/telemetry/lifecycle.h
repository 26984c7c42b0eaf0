#pragma once
// Ending a telemetry session.
//
// The session's owner ends it with LifecycleHandle::terminate_session (or by
// dropping the session). That fires the session's TerminationToken, which
// wakes its task on the telemetry thread, and counts the task in the
// executor's PendingTasks while it still runs. When the last live session of
// the process ends, its caller waits until every ended session's task has
// finished its final work; the task reports its end through its TaskGuard.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "telemetry/asio_fwd.h"
#include "telemetry/executor.h"

namespace telemetry {

// State shared by a session, its lifecycle handle and its task.
struct SessionShared {
  // Cleared by the task once it has handled the end; read by the audio thread.
  std::atomic<bool> processing_allowed{true};
  // kTaskRunning, kTaskAwaited or kTaskFinished; written under the PendingTasks mutex.
  std::atomic<std::uint8_t> task_state{kTaskRunning};
};

// One-shot termination signal that fires once, from any thread, and wakes
// its waiters on the telemetry thread.
class TerminationToken : public std::enable_shared_from_this<TerminationToken> {
 public:
  explicit TerminationToken(asio::io_context& io) : io_(io) {}

  // Any thread; only the first call has an effect.
  void fire();

  // Telemetry thread only: whether the firing has reached the thread.
  bool fired() const { return fired_; }
  // Telemetry thread only: `waiter` runs on the thread once the signal has
  // fired (posted, never called inline).
  void wait_for_termination(std::function<void()> waiter);

 private:
  asio::io_context& io_;
  std::atomic<bool> sent_{false};
  bool fired_ = false;                          // telemetry thread
  std::vector<std::function<void()>> waiters_;  // telemetry thread
};

// Owned by the session task; marks the task finished when it goes away.
class TaskGuard {
 public:
  TaskGuard(PendingTasks& pending, std::shared_ptr<SessionShared> shared)
      : pending_(&pending), shared_(std::move(shared)) {}
  TaskGuard(TaskGuard&& other) noexcept
      : pending_(std::exchange(other.pending_, nullptr)), shared_(std::move(other.shared_)) {}
  TaskGuard& operator=(TaskGuard&&) = delete;
  ~TaskGuard() {
    if (pending_ != nullptr) pending_->task_finished(shared_->task_state);
  }

 private:
  PendingTasks* pending_;
  std::shared_ptr<SessionShared> shared_;
};

class LifecycleHandle {
 public:
  LifecycleHandle(SharedTelemetryExecutor& executor, std::shared_ptr<TerminationToken> termination,
                  std::shared_ptr<SessionShared> shared)
      : executor_(&executor), termination_(std::move(termination)), shared_(std::move(shared)) {}
  LifecycleHandle(const LifecycleHandle&) = delete;
  LifecycleHandle& operator=(const LifecycleHandle&) = delete;
  ~LifecycleHandle();

  // Ends the session; the first call does the work, later ones return at once.
  // Returns at once while other sessions of the process are live; the last
  // live session waits until every ended session's task has finished (never
  // on the telemetry thread, which would wait for itself). Never fails.
  void terminate_session();

  bool terminated() const { return terminated_.load(std::memory_order_relaxed); }

 private:
  SharedTelemetryExecutor* executor_;
  std::shared_ptr<TerminationToken> termination_;
  std::shared_ptr<SessionShared> shared_;
  std::atomic<bool> terminated_{false};
};

}  // namespace telemetry
