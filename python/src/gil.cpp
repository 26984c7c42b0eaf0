#include "gil.h"

#include <unistd.h>

namespace zel_sdk {

namespace {

// Nothing of the thread is touched again: its stack still holds borrows and references, which
// stay as they are until the process ends.
[[noreturn]] void park_forever() noexcept {
  for (;;) pause();
}

}  // namespace

void GilReleased::retake_gil(PyThreadState* state) noexcept {
  // The interpreter decides under its own lock whether this thread may go on, so there is no
  // window between a check of ours and the acquisition: its refusal is caught where it happens.
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    // A C function throws nothing: only the forced unwind of pthread_exit arrives here. It carries
    // no C++ object, so it is caught without naming a type (a handler for
    // abi::__forced_unwind& would bind that reference to nothing). Never leaves this handler: the
    // unwind is neither finished nor rethrown.
    park_forever();
  }
}

}  // namespace zel_sdk
