#pragma once
// The one way the module's calls let the GIL go while they run C code: a scope guard that
// releases it when made and takes it back when destroyed.
//
// Taking the GIL back is where a thread learns that the interpreter has begun to finalise
// meanwhile. CPython 3.11 then ends every thread but the finalising one with pthread_exit,
// whose forced unwind would leave the guard's destructor (noexcept: std::terminate, the process
// aborts at exit) and then run the caller's destructors, which drop Python references without
// the GIL. Such a thread is parked instead, forever, as newer interpreters park daemon threads:
// the process exits around it.

#include <Python.h>

namespace zel_sdk {

class GilReleased {
 public:
  GilReleased() noexcept : state_(PyEval_SaveThread()) {}
  ~GilReleased() { retake_gil(state_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

  // PyEval_RestoreThread(state); never returns when the interpreter ends the thread instead.
  static void retake_gil(PyThreadState* state) noexcept;

 private:
  PyThreadState* state_;
};

}  // namespace zel_sdk
