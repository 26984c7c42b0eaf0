/*
 * Passes ownership from one holder to the next without freeing the mutex in between. While
 * unlock() pops the front waiter and calls its acquired(), locked_ stays true, so a newcomer joins
 * the queue instead of overtaking. acquired() runs with mutex_ released, which lets a waiter call
 * back into the same FifoMutex.
 */
#include "sdk/fifo_mutex.h"

#include <algorithm>

namespace sdk {

void FifoMutex::lock(std::shared_ptr<Waiter> waiter) {
  {
    std::lock_guard lock(mutex_);
    if (locked_) {
      queue_.push_back(std::move(waiter));
      return;
    }
    locked_ = true;
  }
  if (!waiter->acquired()) unlock();
}

bool FifoMutex::cancel(const Waiter& waiter) {
  std::shared_ptr<Waiter> removed;  // released after the lock
  std::lock_guard lock(mutex_);
  const auto it =
      std::find_if(queue_.begin(), queue_.end(), [&](const auto& w) { return w.get() == &waiter; });
  if (it == queue_.end()) return false;
  removed = std::move(*it);
  queue_.erase(it);
  return true;
}

void FifoMutex::unlock() noexcept {
  // A waiter that declines is dropped and the next one is asked: if A returns false and B true,
  // both are popped and B holds the mutex.
  for (;;) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    if (next->acquired()) return;
  }
}

bool FifoMutex::locked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

std::size_t FifoMutex::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool BlockingWaiter::acquired() noexcept {
  std::lock_guard lock(mutex_);
  // The flag keeps a grant that comes before wait(), as when the mutex was free.
  granted_ = true;
  granted_signal_.notify_one();
  return true;
}

void BlockingWaiter::wait() {
  std::unique_lock lock(mutex_);
  granted_signal_.wait(lock, [this] { return granted_; });
}

BlockingLock::BlockingLock(FifoMutex& mutex) : mutex_(mutex) {
  auto waiter = std::make_shared<BlockingWaiter>();
  mutex_.lock(waiter);
  waiter->wait();
}

}  // namespace sdk
