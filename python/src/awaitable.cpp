#include "awaitable.h"

#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "audio.h"
#include "error.h"
#include "sdk/bridge.h"

namespace zel_sdk {

namespace {

// Made by the first execution of the module and never released (they outlive every module object).
PyObject* g_complete = nullptr;          // complete(future, ok, value)
PyObject* g_get_running_loop = nullptr;  // asyncio.get_running_loop
PyTypeObject* g_hook_type = nullptr;
PyObject* g_task_error = nullptr;  // the failed-task exception class
PyObject* g_str_cancelled = nullptr;
PyObject* g_str_create_future = nullptr;
PyObject* g_str_call_soon_threadsafe = nullptr;
PyObject* g_str_done = nullptr;
PyObject* g_str_set_result = nullptr;
PyObject* g_str_set_exception = nullptr;
PyObject* g_context_kwnames = nullptr;  // ("context",)

// complete(future, ok, value), on the loop's thread: the future's result or exception, unless it is
// done already (cancelled meanwhile).
PyObject* complete(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "complete() takes 3 arguments");
    return nullptr;
  }
  PyObject* done = PyObject_CallMethodNoArgs(args[0], g_str_done);
  if (done == nullptr) return nullptr;
  const int is_done = PyObject_IsTrue(done);
  Py_DECREF(done);
  if (is_done < 0) return nullptr;
  if (is_done == 0) {
    PyObject* r = PyObject_CallMethodOneArg(
        args[0], args[1] == Py_True ? g_str_set_result : g_str_set_exception, args[2]);
    if (r == nullptr) return nullptr;
    Py_DECREF(r);
  }
  Py_RETURN_NONE;
}

PyMethodDef g_complete_def = {"complete", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&complete)),
                              METH_FASTCALL,
                              "complete(future, ok, value)\n--\n\nCompletes an awaitable's future."};

// The done-callback of one operation.
struct Hook {
  PyObject ob_base;  // PyObject_HEAD
  std::weak_ptr<sdk::Operation> operation;
};

PyObject* hook_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* future = nullptr;
  if (kwargs != nullptr && PyDict_Size(kwargs) != 0) {
    PyErr_SetString(PyExc_TypeError, "the done-callback takes no keyword arguments");
    return nullptr;
  }
  if (PyArg_UnpackTuple(args, "done-callback", 1, 1, &future) == 0) return nullptr;
  PyObject* cancelled = PyObject_CallMethodNoArgs(future, g_str_cancelled);
  if (cancelled == nullptr) return nullptr;
  const int is_cancelled = PyObject_IsTrue(cancelled);
  Py_DECREF(cancelled);
  if (is_cancelled < 0) return nullptr;
  // In a forked child the object's lock may have been held by a thread that does not exist here.
  if (is_cancelled == 1 && sdk::Bridge::global().state() != sdk::Bridge::State::ForkedChild) {
    if (auto operation = reinterpret_cast<Hook*>(self)->operation.lock()) operation->cancel();
  }
  Py_RETURN_NONE;
}

void hook_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<Hook*>(self)->operation.~weak_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

// Makes the result of a successful outcome, or the exception of a failed one: (ok, value), new
// reference. Python error set on failure.
PyObject* result_of(ResultKind kind, Outcome& outcome, bool& ok) {
  ok = true;
  if (auto* error = std::get_if<sdk::ZelError>(&outcome)) {
    ok = false;
    DeferredError deferred = to_py_err(std::move(*error));
    PyObject* value = deferred.value.ptr();
    return PyTuple_Check(value) ? PyObject_Call(deferred.type.ptr(), value, nullptr)
                                : PyObject_CallOneArg(deferred.type.ptr(), value);
  }
  if (auto* failure = std::get_if<sdk::TaskFailure>(&outcome)) {
    ok = false;
    const std::string text = kind == ResultKind::Path ? "Task error: " + failure->message : failure->message;
    PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (message == nullptr) return nullptr;
    PyObject* exception =
        PyObject_CallOneArg(kind == ResultKind::Path ? PyExc_RuntimeError : g_task_error, message);
    Py_DECREF(message);
    return exception;
  }
  if (auto* samples = std::get_if<sdk::SampleBuffer>(&outcome)) {
    if (kind == ResultKind::Array) {
      try {
        return array_owning(std::move(samples->data), samples->length).release().ptr();
      } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
      }
    }
    Py_RETURN_NONE;
  }
  if (auto* path = std::get_if<std::string>(&outcome))
    return PyUnicode_DecodeUTF8(path->data(), static_cast<Py_ssize_t>(path->size()), "replace");
  Py_RETURN_NONE;
}

// One future to complete, with what completes it.
class Completion {
 public:
  Completion(PyRef loop, PyRef context, PyRef future, ResultKind kind, Outcome outcome)
      : loop_(std::move(loop)),
        context_(std::move(context)),
        future_(std::move(future)),
        kind_(kind),
        outcome_(std::move(outcome)) {}

  // GIL held: hands the result to the loop, then releases every reference.
  void complete() noexcept {
    deliver();
    loop_.release();
    context_.release();
    future_.release();
    outcome_ = std::monostate{};  // an unused buffer
  }

 private:
  void deliver() noexcept {
    PyObject* cancelled = PyObject_CallMethodNoArgs(future_.get(), g_str_cancelled);
    if (cancelled == nullptr) return report();
    const int is_cancelled = PyObject_IsTrue(cancelled);
    Py_DECREF(cancelled);
    if (is_cancelled != 0) return is_cancelled < 0 ? report() : void();
    bool ok = true;
    PyObject* value = result_of(kind_, outcome_, ok);
    if (value == nullptr) {
      // The result could not be made (out of memory): the future gets that error instead.
      ok = false;
      PyObject* type = nullptr;
      PyObject* traceback = nullptr;
      PyErr_Fetch(&type, &value, &traceback);
      PyErr_NormalizeException(&type, &value, &traceback);
      Py_XDECREF(type);
      Py_XDECREF(traceback);
      if (value == nullptr) return;
    }
    PyObject* args[] = {loop_.get(), g_complete,    future_.get(), ok ? Py_True : Py_False,
                        value,       context_.get()};
    PyObject* r = PyObject_VectorcallMethod(g_str_call_soon_threadsafe, args, 5, g_context_kwnames);
    Py_DECREF(value);
    if (r != nullptr) {
      Py_DECREF(r);
    } else if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {
      PyErr_Clear();  // the loop is closed: nobody can receive it
    } else {
      report();
    }
  }

  void report() noexcept {
    if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(future_.get());
  }

  PyRef loop_;
  PyRef context_;
  PyRef future_;
  ResultKind kind_;
  Outcome outcome_;
};

// Completions waiting for a runtime worker. One drain task at a time takes the GIL once for all
// that have arrived, so that completions arriving together share one acquisition (taking the GIL
// from a busy loop thread can cost a whole switch interval). Never destroyed: completions left in
// it once the runtime is gone are leaked with their references (the interpreter is finalising).
class CompletionQueue {
 public:
  static CompletionQueue& global() {
    static CompletionQueue* const queue = new CompletionQueue();
    return *queue;
  }

  // Any thread; no GIL needed.
  void push(std::unique_ptr<Completion> completion) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(completion));
      if (drain_posted_) return;
      drain_posted_ = true;
    }
    std::unique_ptr<sdk::Task> drain = std::make_unique<Drain>(*this);
    (void)sdk::Bridge::global().post(drain);  // refused once the runtime is gone
  }

 private:
  class Drain final : public sdk::Task {
   public:
    explicit Drain(CompletionQueue& queue) : queue_(queue) {}
    void run() noexcept override {
      sdk::Bridge& bridge = sdk::Bridge::global();
      if (!bridge.enter_python()) return;
      // Each worker keeps one thread state for its life: made (and registered for
      // PyGILState_Check) by its first drain, then only swapped in and out with the GIL. Making
      // and deleting one per drain costs far more than the completions themselves. The
      // interpreter deletes it when it finalises, after every worker has ended.
      thread_local PyThreadState* state = nullptr;
      if (state == nullptr) {
        (void)PyGILState_Ensure();  // never released: the state stays this thread's
        state = PyThreadState_Get();
      } else {
        PyEval_RestoreThread(state);
      }
      std::vector<std::unique_ptr<Completion>> batch;
      while (queue_.take(batch)) {
        for (auto& completion : batch) completion->complete();
        batch.clear();
      }
      (void)PyEval_SaveThread();
      bridge.leave_python();
    }

   private:
    CompletionQueue& queue_;
  };

  // Moves what is pending into `batch`; false, and the next push posts a new drain, when nothing is.
  bool take(std::vector<std::unique_ptr<Completion>>& batch) {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) {
      drain_posted_ = false;
      return false;
    }
    for (auto& c : pending_) batch.push_back(std::move(c));
    pending_.clear();
    return true;
  }

  std::mutex mutex_;
  std::deque<std::unique_ptr<Completion>> pending_;
  bool drain_posted_ = false;
};

PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw py::error_already_set();
  return s;
}

Outcome outcome_of(sdk::OpOutcome&& outcome) {
  return std::visit([](auto&& v) -> Outcome { return std::move(v); }, std::move(outcome));
}

}  // namespace

void create_awaitable_types() {
  g_str_cancelled = intern("cancelled");
  g_str_create_future = intern("create_future");
  g_str_call_soon_threadsafe = intern("call_soon_threadsafe");
  g_str_done = intern("done");
  g_str_set_result = intern("set_result");
  g_str_set_exception = intern("set_exception");
  g_context_kwnames = Py_BuildValue("(s)", "context");
  if (g_context_kwnames == nullptr) throw py::error_already_set();

  g_complete = PyCFunction_New(&g_complete_def, nullptr);
  if (g_complete == nullptr) throw py::error_already_set();

  PyType_Slot slots[] = {
      {Py_tp_call, reinterpret_cast<void*>(&hook_call)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&hook_dealloc)},
      {Py_tp_doc, const_cast<char*>("Cancels an awaitable's operation when its future is cancelled.")},
      {0, nullptr},
  };
  PyType_Spec spec = {"zel_sdk.OperationHook", static_cast<int>(sizeof(Hook)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  g_hook_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  if (g_hook_type == nullptr) throw py::error_already_set();

  g_task_error = PyErr_NewExceptionWithDoc(
      "zel_sdk.TaskError",
      "An awaitable's operation could not run: the processing pool could not be built, or it lost the "
      "job.",
      PyExc_Exception, nullptr);
  if (g_task_error == nullptr) throw py::error_already_set();
}

PendingCall PendingCall::begin() {
  if (g_get_running_loop == nullptr)  // imported on first use: synchronous users never load asyncio
    g_get_running_loop = py::object(py::module_::import("asyncio").attr("get_running_loop")).release().ptr();
  PendingCall call;
  PyObject* loop = PyObject_CallNoArgs(g_get_running_loop);
  if (loop == nullptr) throw py::error_already_set();
  call.loop_ = PyRef(loop);
  PyObject* context = PyContext_CopyCurrent();
  PyObject* future = context != nullptr ? PyObject_CallMethodNoArgs(loop, g_str_create_future) : nullptr;
  call.context_ = PyRef(context);
  call.future_ = PyRef(future);
  if (future == nullptr) {
    call.release();
    throw py::error_already_set();
  }
  return call;
}

void PendingCall::complete(ResultKind kind, Outcome outcome) && noexcept {
  CompletionQueue::global().push(std::make_unique<Completion>(std::move(loop_), std::move(context_),
                                                              std::move(future_), kind, std::move(outcome)));
}

void PendingCall::release() noexcept {
  loop_.release();
  context_.release();
  future_.release();
}

void FutureReceiver::send(sdk::OpOutcome outcome) noexcept {
  std::move(call_).complete(kind_, outcome_of(std::move(outcome)));
}

py::object cancel_hook(const std::shared_ptr<sdk::Operation>& operation) {
  PyObject* object = g_hook_type->tp_alloc(g_hook_type, 0);
  if (object == nullptr) throw py::error_already_set();
  new (&reinterpret_cast<Hook*>(object)->operation) std::weak_ptr<sdk::Operation>(operation);
  return py::reinterpret_steal<py::object>(object);
}

namespace {

constexpr const char* kShutDownText =
    "the asynchronous runtime of zel_sdk has been shut down (the interpreter is exiting); awaitable calls "
    "are "
    "no longer possible";
constexpr const char* kForkedText =
    "the asynchronous runtime and the processing pool of zel_sdk do not exist in a forked child process; use "
    "the synchronous classes here";

}  // namespace

void require_runtime() {
  switch (sdk::Bridge::global().state()) {
    case sdk::Bridge::State::Ready:
      return;
    case sdk::Bridge::State::ForkedChild:
      throw std::runtime_error(kForkedText);
    case sdk::Bridge::State::NoRuntime:
    case sdk::Bridge::State::ShutDown:
      break;
  }
  throw std::runtime_error(kShutDownText);
}

void raise_runtime_shut_down() { throw std::runtime_error(kShutDownText); }

void raise_forked_child() { throw std::runtime_error(kForkedText); }

void require_pool() {
  if (sdk::Bridge::global().state() == sdk::Bridge::State::ForkedChild) throw std::runtime_error(kForkedText);
}

}  // namespace zel_sdk
