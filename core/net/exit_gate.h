#pragma once
// Process exit while other threads are inside HTTPS transfers or hashing.
//
// OpenSSL registers its cleanup with atexit when it is first initialised (by
// libcurl's global initialisation, or earlier by someone else: a Python
// interpreter's _ssl module usually has done it before this library loads). A
// thread still inside OpenSSL when that cleanup runs crashes or hangs the
// process, and exit() leaves threads running: blocking threads a runtime gave
// up on, the telemetry thread.
//
// The gate counts the operations that may use OpenSSL. Its exit handler is
// registered after OpenSSL's full initialisation, so it runs before OpenSSL's
// cleanup (exit handlers run in reverse order of registration), whoever
// initialised OpenSSL. The handler closes the gate, waits until the
// operations in flight have left, at most kExitWait, and returns: every other
// exit handler still runs. Operations in flight watch exiting() and end at
// their next step; once the gate is closed none may start.
//
// Nothing here has a destructor: the gate outlives every exit handler. A
// forked child starts with no operation in flight but those of the thread
// that forked.

#include <chrono>
#include <optional>
#include <utility>

namespace net::exit_gate {

// The longest the exit handler holds the exit. Transfers see exiting() within
// about a second (libcurl calls the progress function at least that often, in
// name resolution, connection and TLS handshake too) and hashing between two
// chunks; five seconds leave room for a loaded machine and a sanitizer's
// slowness, and still bound the exit when a thread is stuck outside our code
// (a blocked disk write in a body sink).
inline constexpr std::chrono::seconds kExitWait{5};

// Registers the exit handler once, after making sure OpenSSL's own handler is
// registered (or was never to be). Thread-safe; enter() calls it too.
void install();

// Counts an operation as in flight, unless the process has begun to exit:
// false then, and the operation must not start (nothing is counted). Pair
// every true with one leave() on the same thread.
[[nodiscard]] bool enter();
void leave();

// The exit handler has begun: operations in flight should end at their next
// step.
bool exiting();

// An interpreter that ends (Python's finalisation) runs before exit() and may
// destroy the handles its program kept, ending their sessions and waiting for
// their final exports. Its exit hook announces the end: from then on a
// transfer that starts is bounded by what is left of kExitWait counted from
// the first announcement, so the end of the program and its last exports
// together take no longer than the exit handler alone would. The gate stays
// open; exit() still closes it.
void announce_exit();

// The time a transfer starting now may take: nullopt (no bound of the
// program's end) before announce_exit(), afterwards the rest of the bound,
// zero once it has passed.
std::optional<std::chrono::milliseconds> time_left_before_exit();

// A time left in whole milliseconds, rounded up: a bound that is almost spent
// still leaves a request its last millisecond. Zero and less give zero; every
// int64 count of nanoseconds has its answer (no overflow).
std::chrono::milliseconds whole_ms_rounded_up(std::chrono::nanoseconds left);

// One entry into the gate, left when the pass is destroyed or released.
class Pass {
 public:
  // Enters the gate; the pass is empty when the gate refused.
  static Pass try_enter() {
    Pass pass;
    pass.entered_ = enter();
    return pass;
  }

  Pass() = default;  // empty
  Pass(Pass&& other) noexcept : entered_(std::exchange(other.entered_, false)) {}
  Pass& operator=(Pass&& other) noexcept {
    if (this != &other) {
      release();
      entered_ = std::exchange(other.entered_, false);
    }
    return *this;
  }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  ~Pass() { release(); }

  // Whether the pass holds an entry.
  explicit operator bool() const { return entered_; }
  void release() {
    if (std::exchange(entered_, false)) leave();
  }

 private:
  bool entered_ = false;
};

}  // namespace net::exit_gate
