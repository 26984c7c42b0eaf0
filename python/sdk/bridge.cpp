#include "sdk/bridge.h"

#include <unistd.h>

#include <cerrno>

namespace sdk {

Bridge& Bridge::global() {
  static Bridge* const bridge = new Bridge();  // outlives every thread that might still use it
  return *bridge;
}

void Bridge::offer(Runtime* runtime) {
  std::lock_guard lock(mutex_);
  if (offered_) return;
  offered_ = true;
  runtime_ = runtime;
  pid_.store(runtime->pid(), std::memory_order_release);
}

Bridge::State Bridge::state() const noexcept {
  const pid_t pid = pid_.load(std::memory_order_acquire);
  if (pid == 0) return State::NoRuntime;
  if (pid != getpid()) return State::ForkedChild;
  if (closed_.load(std::memory_order_acquire)) return State::ShutDown;
  return State::Ready;
}

bool Bridge::post(std::unique_ptr<Task>& task) {
  std::lock_guard lock(mutex_);
  if (runtime_ == nullptr) return false;
  runtime_->post(std::move(task));
  return true;
}

bool Bridge::spawn_blocking(std::unique_ptr<Task>& task, int& error) {
  std::lock_guard lock(mutex_);
  if (runtime_ == nullptr) {
    error = ESRCH;
    return false;
  }
  error = runtime_->spawn_blocking(task);
  return error == 0;
}

bool Bridge::enter_python() {
  std::lock_guard lock(mutex_);
  if (python_closed_) return false;
  ++inside_python_;
  return true;
}

void Bridge::leave_python() {
  std::lock_guard lock(mutex_);
  if (--inside_python_ == 0) left_.notify_all();
}

void Bridge::close() {
  std::lock_guard lock(mutex_);
  runtime_ = nullptr;
  closed_.store(true, std::memory_order_release);
}

void Bridge::close_python() {
  std::unique_lock lock(mutex_);
  python_closed_ = true;
  // A thread inside Python has the interpreter lock within reach (the caller released it), so it
  // finishes; leaving it running would let it touch a finalised interpreter.
  left_.wait(lock, [this] { return inside_python_ == 0; });
}

}  // namespace sdk
