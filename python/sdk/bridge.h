#pragma once
// The native half of the bridge between the asynchronous runtime and asyncio: the one reference to
// the runtime through which every awaitable reaches it, and the gate that keeps runtime threads out
// of the interpreter once it is shutting down.
//
// Shutdown (the module's exit hook) runs in two steps around stopping the runtime: close() refuses
// further posts and spawns (a completion that arrives later is dropped, never run), then
// close_python() waits for the threads that are inside Python and lets none enter afterwards. A
// thread enters Python only between enter_python() and leave_python(), so "check, then take the
// interpreter lock" cannot race the interpreter's finalisation.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "sdk/runtime.h"
#include "sdk/task.h"

namespace sdk {

class Bridge {
 public:
  enum class State {
    Ready,        // a runtime is there
    NoRuntime,    // none was offered
    ShutDown,     // close() ran
    ForkedChild,  // this process is a fork of the one that built the runtime
  };

  // The process-wide bridge (never destroyed).
  [[nodiscard]] static Bridge& global();

  Bridge() = default;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Takes a non-owning reference to `runtime`, unless the bridge already has one (or had one).
  void offer(Runtime* runtime);

  // Whether awaitables may start now. Lock-free, so that a forked child, whose inherited locks may
  // be held for ever, can ask.
  [[nodiscard]] State state() const noexcept;

  // Runs `task` on a runtime worker. False when the runtime is gone: `task` stays with the caller.
  [[nodiscard]] bool post(std::unique_ptr<Task>& task);
  // Runs `task` on a blocking thread of the runtime. False with `error` set (ESRCH once the runtime
  // is gone) when it cannot: `task` stays with the caller.
  [[nodiscard]] bool spawn_blocking(std::unique_ptr<Task>& task, int& error);

  // Around every use of the interpreter by a runtime thread. enter_python() is false once
  // close_python() has begun: the thread must not touch Python (and leaks what it holds there).
  [[nodiscard]] bool enter_python();
  void leave_python();

  void close();
  void close_python();

 private:
  mutable std::mutex mutex_;
  std::condition_variable left_;
  Runtime* runtime_ = nullptr;
  bool offered_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<pid_t> pid_{0};
  bool python_closed_ = false;
  std::size_t inside_python_ = 0;
};

}  // namespace sdk
