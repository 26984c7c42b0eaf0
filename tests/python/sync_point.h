#pragma once
// Small synchronisation helpers for the runtime, pool and mutex tests. Every wait has a deadline
// that fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace zel_test {

inline constexpr auto kDeadline = std::chrono::seconds(20);

// A gate that threads wait at until it is opened.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // True once open; false (and a test failure) at the deadline.
  bool wait() {
    std::unique_lock lock(mutex_);
    const bool opened = changed_.wait_for(lock, kDeadline, [this] { return open_; });
    EXPECT_TRUE(opened) << "a gate was never opened";
    return opened;
  }
  bool is_open() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// A counter that a test can wait on.
class Counter {
 public:
  void add(std::size_t n = 1) {
    std::lock_guard lock(mutex_);
    value_ += n;
    changed_.notify_all();
  }
  std::size_t value() {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // True once the value reaches `target`; false (and a test failure) at the deadline.
  bool wait_for(std::size_t target) {
    std::unique_lock lock(mutex_);
    const bool reached = changed_.wait_for(lock, kDeadline, [&] { return value_ >= target; });
    EXPECT_TRUE(reached) << "counter stayed at " << value_ << ", expected " << target;
    return reached;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t value_ = 0;
};

}  // namespace zel_test
