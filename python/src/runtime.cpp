// The module's global asynchronous runtime: built by the first execution of the module, handed to
// the bridge, and shut down by an exit hook before the interpreter finalises. A second exit hook,
// run before that one, tells libzel that the program is ending.

#include "sdk/runtime.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "classes.h"
#include "common/env.h"
#include "gil.h"
#include "sdk/bridge.h"
#include "sdk/thread_count.h"
#include "sdk/threads.h"
#include "zel.h"

namespace zel_sdk {

namespace {

// The runtime, null before the first execution and after shutdown. Only the execution step stores
// into it and only shutdown_runtime takes it out.
std::atomic<sdk::Runtime*> RUNTIME_PTR{nullptr};
// Set by the first build: a later execution (even after shutdown) builds nothing and registers no
// second hook; the bridge would keep its first runtime anyway.
bool g_built = false;

constexpr auto kShutdownBudget = std::chrono::seconds(10);

PyObject* shutdown_runtime(PyObject*, PyObject*) {
  sdk::Runtime* runtime = RUNTIME_PTR.exchange(nullptr, std::memory_order_acq_rel);
  if (runtime == nullptr) Py_RETURN_NONE;
  // A forked child has none of the runtime's threads, and locks that a thread of the parent held
  // at the fork stay held: it forgets the runtime.
  if (runtime->pid() != getpid()) Py_RETURN_NONE;
  {
    GilReleased nogil;
    sdk::Bridge& bridge = sdk::Bridge::global();
    bridge.close();
    // Downloads in flight end within about a second instead of holding the exit for the budget.
    end_downloads_for_exit();
    runtime->shutdown(kShutdownBudget);
    bridge.close_python();
    delete runtime;  // threads still running keep the state they use
  }
  Py_RETURN_NONE;
}

PyMethodDef g_shutdown_def = {
    "shutdown_runtime", &shutdown_runtime, METH_NOARGS,
    "shutdown_runtime()\n--\n\n"
    "Shuts down zel_sdk's asynchronous runtime; registered with atexit when the module is imported.\n\n"
    "Runtime threads complete awaitables by taking the interpreter lock and then releasing the Python "
    "objects they captured; one still doing so while the interpreter finalises would touch torn-down "
    "state and crash the process. This waits, with the interpreter lock released, until every runtime "
    "thread has ended (blocking threads at most 10 seconds), so that none touches Python afterwards."};

PyObject* announce_program_end(PyObject*, PyObject*) {
  zel_begin_program_end();
  Py_RETURN_NONE;
}

PyMethodDef g_program_end_def = {
    "announce_program_end", &announce_program_end, METH_NOARGS,
    "announce_program_end()\n--\n\n"
    "Tells libzel that the program is ending; registered with atexit when the module is imported.\n\n"
    "The interpreter's end then releases the processors, VADs and analyzers the program still holds, "
    "and the release of the last one waits for the final metrics exports. Those exports start after "
    "this call and together get at most 5 seconds from it, the bound the process exit holds in C, "
    "instead of each its whole export time-out."};

PyObject* exit_hook(PyMethodDef& def, py::module_& m) {
  PyObject* hook = PyCFunction_NewEx(&def, m.ptr(), py::object(m.attr("__name__")).ptr());
  if (hook == nullptr) throw py::error_already_set();
  return hook;
}

}  // namespace

void install_runtime(py::module_& m) {
  const std::size_t workers = sdk::runtime_worker_count(common::env_utf8("ZEL_NUM_RUNTIME_THREADS"));
  if (g_built || RUNTIME_PTR.load(std::memory_order_acquire) != nullptr) return;
  auto built = sdk::Runtime::build({.workers = workers});
  if (!built) {
    const std::string text = "failed to build the asynchronous runtime: " + sdk::error_text(built.error());
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    throw py::error_already_set();
  }
  g_built = true;
  sdk::Runtime* runtime = std::move(built).value().release();
  RUNTIME_PTR.store(runtime, std::memory_order_release);
  sdk::Bridge::global().offer(runtime);

  auto atexit = py::module_::import("atexit");
  atexit.attr("register")(py::reinterpret_steal<py::object>(exit_hook(g_shutdown_def, m)));
  // atexit runs its hooks last registered first: the end is announced before the runtime's
  // shutdown, whose threads may be ending sessions too.
  atexit.attr("register")(py::reinterpret_steal<py::object>(exit_hook(g_program_end_def, m)));
}

}  // namespace zel_sdk
