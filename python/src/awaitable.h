#pragma once
// The Python half of the bridge between the asynchronous runtime and asyncio.
//
// An awaitable call, on the caller's thread with the GIL: the arguments are converted and the input
// copied, then asyncio.get_running_loop() (its RuntimeError propagates, nothing is started), a copy
// of the current context, loop.create_future(), a done-callback that takes a cancelled operation
// out of its object's queue, the operation queued, and the future returned. The outcome is sent
// from a pool thread (or a blocking thread of the runtime) to a runtime worker, which takes the GIL,
// drops it if the future was cancelled, and otherwise builds the result (an array over the job's
// buffer, None, a str or an exception) and hands it to the loop with
// loop.call_soon_threadsafe(complete, future, ok, value, context=ctx); `complete` checks
// future.done() on the loop's thread. A closed loop drops it.
//
// Python references held by such records are released only with the GIL. A record destroyed
// without it (the runtime was shut down while the interpreter exits) leaks them instead.

#include <Python.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "sdk/async_object.h"
#include "sdk/error.h"

namespace zel_sdk {

namespace py = pybind11;

// A strong reference released only by release() (GIL held); destroyed unreleased it is leaked.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* owned) noexcept : object_(owned) {}
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() = default;  // leaks: no GIL can be assumed here

  [[nodiscard]] PyObject* get() const noexcept { return object_; }
  void release() noexcept { Py_CLEAR(object_); }

 private:
  PyObject* object_ = nullptr;
};

// How an outcome becomes the future's result.
enum class ResultKind {
  None,   // done: None
  Array,  // samples: a new float32 array over the job's buffer
  Path,   // a path: str (invalid UTF-8 replaced); a failed task is RuntimeError "Task error: ..."
};

// Outcomes of pool operations and of the download job.
using Outcome = std::variant<std::monostate, sdk::SampleBuffer, sdk::ZelError, sdk::TaskFailure, std::string>;

// The loop, context and future of one awaitable call.
class PendingCall {
 public:
  // asyncio.get_running_loop(), contextvars.copy_context(), loop.create_future(). Raises (GIL
  // held); nothing is started.
  [[nodiscard]] static PendingCall begin();

  [[nodiscard]] py::object future() const { return py::reinterpret_borrow<py::object>(future_.get()); }

  // Sends `outcome` to a runtime worker, which completes the future. Any thread, no GIL needed.
  void complete(ResultKind kind, Outcome outcome) && noexcept;
  // Drops the references (GIL held).
  void release() noexcept;

  PendingCall(PendingCall&&) noexcept = default;
  PendingCall& operator=(PendingCall&&) noexcept = default;
  ~PendingCall() = default;

 private:
  PendingCall() = default;
  PyRef loop_;
  PyRef context_;
  PyRef future_;
};

// Raises RuntimeError when awaitables cannot start: the runtime has been shut down (the
// interpreter is exiting), or this is a forked child of the process that built it.
void require_runtime();

// Raises RuntimeError in a forked child, where the processing pool's threads do not exist.
void require_pool();

// The RuntimeError of require_runtime() once the runtime has been shut down.
[[noreturn]] void raise_runtime_shut_down();
// The RuntimeError of require_runtime() in a forked child.
[[noreturn]] void raise_forked_child();

// Starts an awaitable pool operation: `make(receiver)` creates it, a done-callback is registered,
// the operation is queued, and the future returned. GIL held.
template <class Make>
[[nodiscard]] py::object start_operation(ResultKind kind, Make&& make);

// The building blocks of start_operation.
class FutureReceiver final : public sdk::OpReceiver {
 public:
  FutureReceiver(PendingCall call, ResultKind kind) : call_(std::move(call)), kind_(kind) {}
  void send(sdk::OpOutcome outcome) noexcept override;
  void discard() noexcept override { call_.release(); }

 private:
  PendingCall call_;
  ResultKind kind_;
};

// The done-callback of one operation: cancels it when the future was cancelled. GIL held.
[[nodiscard]] py::object cancel_hook(const std::shared_ptr<sdk::Operation>& operation);

// The module's awaitable machinery (first execution only): the completion function, the hook type
// and the failed-task exception class (derived from Exception, not a module attribute).
void create_awaitable_types();

template <class Make>
py::object start_operation(ResultKind kind, Make&& make) {
  require_runtime();
  PendingCall call = PendingCall::begin();
  py::object future = call.future();
  std::shared_ptr<sdk::Operation> operation;
  try {
    operation = std::forward<Make>(make)(std::make_unique<FutureReceiver>(std::move(call), kind));
  } catch (...) {
    call.release();
    throw;
  }
  const py::object hook = cancel_hook(operation);
  future.attr("add_done_callback")(hook);
  operation->start();
  return future;
}

}  // namespace zel_sdk
