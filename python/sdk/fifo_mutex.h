#pragma once
// The mutex of one awaitable object: a queue of waiters served strictly in the order they asked,
// with hand-off. Whoever releases it gives it to the next waiter itself, on its own thread: a pool
// operation gets its job submitted right there, a blocking caller is woken through its own
// condition variable. Nobody waits for a third thread to pass it on, so a thread that holds the
// interpreter lock while it waits for this mutex depends only on the holders before it, which
// never need the interpreter lock.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace sdk {

class FifoMutex {
 public:
  class Waiter {
   public:
    virtual ~Waiter() = default;
    // The mutex is now this waiter's. Called on the thread that released it (or the thread that
    // queued the waiter, when it was free), without the queue's lock. Returns false when the waiter
    // gives it straight back (it could not start): the next waiter is then served.
    virtual bool acquired() noexcept = 0;
  };

  FifoMutex() = default;
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  // Queues `waiter` behind every earlier one; when the mutex is free it is acquired at once, on
  // this thread.
  void lock(std::shared_ptr<Waiter> waiter);

  // Takes a waiter that has not acquired the mutex out of the queue. False when it has (or was
  // never queued): it then runs to its end.
  bool cancel(const Waiter& waiter);

  // Hands the mutex to the next waiter in the queue, or frees it.
  void unlock() noexcept;

  [[nodiscard]] bool locked() const;
  [[nodiscard]] std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  bool locked_ = false;  // also while the mutex passes from one waiter to the next
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// A waiter that blocks the calling thread until it holds the mutex.
class BlockingWaiter final : public FifoMutex::Waiter {
 public:
  bool acquired() noexcept override;
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable granted_signal_;
  bool granted_ = false;
};

// Holds `mutex` for the scope, after waiting for every earlier waiter (on the calling thread).
class BlockingLock {
 public:
  explicit BlockingLock(FifoMutex& mutex);
  ~BlockingLock() { mutex_.unlock(); }
  BlockingLock(const BlockingLock&) = delete;
  BlockingLock& operator=(const BlockingLock&) = delete;

 private:
  FifoMutex& mutex_;
};

}  // namespace sdk
