#include "telemetry/lifecycle.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace telemetry {

void TerminationToken::fire() {
  if (sent_.exchange(true, std::memory_order_relaxed)) return;
  asio::post(io_, [self = shared_from_this()] {
    self->fired_ = true;
    std::vector<std::function<void()>> waiters;
    waiters.swap(self->waiters_);
    for (auto& waiter : waiters) waiter();
  });
}

void TerminationToken::wait_for_termination(std::function<void()> waiter) {
  if (fired_) {
    asio::post(io_, std::move(waiter));
  } else {
    waiters_.push_back(std::move(waiter));
  }
}

LifecycleHandle::~LifecycleHandle() {
  // A sender dropped without firing still releases the task.
  if (!terminated() && !executor_->orphaned()) termination_->fire();
}

void LifecycleHandle::terminate_session() {
  if (terminated_.exchange(true, std::memory_order_acq_rel)) return;
  if (executor_->orphaned()) {
    // A session inherited across fork(): its task stayed with the parent, so
    // nothing here will ever run it. End the session on the spot.
    shared_->processing_allowed.store(false, std::memory_order_relaxed);
    return;
  }
  termination_->fire();
  PendingTasks& pending = executor_->pending_tasks();
  pending.session_ended(shared_->task_state);
  if (executor_->live_sessions().fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The last live session waits for every ended session's final work, except
  // on the telemetry thread, where waiting would block the very tasks waited for.
  if (SharedTelemetryExecutor::on_telemetry_thread()) return;
  pending.wait_until_none();
}

}  // namespace telemetry
