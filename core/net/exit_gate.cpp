#include "net/exit_gate.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace net::exit_gate {
namespace {

// Trivially destructible, so they stay valid through every exit handler.
std::atomic<std::uint64_t> g_in_flight{0};
std::atomic<bool> g_exiting{false};
// The end of the program as announced, in steady-clock nanoseconds since its
// epoch; zero while none was.
std::atomic<std::int64_t> g_announced_end_ns{0};
// The entries of this thread: an exit or fork on a thread inside an
// operation must not wait for itself.
thread_local std::uint64_t t_held = 0;

constexpr std::chrono::milliseconds kPollPeriod{1};

void close_at_exit() {
  // Sequentially consistent with enter(): either this load sees an entry, or
  // that entry sees the flag and backs out.
  g_exiting.store(true);
  const auto until = std::chrono::steady_clock::now() + kExitWait;
  while (g_in_flight.load() > t_held && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(kPollPeriod);
}

// Only the thread that forked lives on in the child.
void forget_other_threads() { g_in_flight.store(t_held); }

bool register_handlers() {
  // Makes sure OpenSSL has registered its cleanup (unless told never to), so
  // that ours, registered after it, runs first. LOAD_CONFIG is what OpenSSL's
  // own first use and libcurl's initialisation ask for as well.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  pthread_atfork(nullptr, nullptr, forget_other_threads);
  return std::atexit(close_at_exit) == 0;
}

}  // namespace

void install() {
  static const bool installed = register_handlers();
  (void)installed;
}

bool enter() {
  install();
  g_in_flight.fetch_add(1);
  if (g_exiting.load()) {
    g_in_flight.fetch_sub(1);
    return false;
  }
  ++t_held;
  return true;
}

void leave() {
  // A thread that leaves its last entry during the exit hands back its
  // OpenSSL thread state while OpenSSL still runs: OpenSSL frees it when a
  // thread ends, but not for a thread that ends after its cleanup.
  if (t_held == 1 && g_exiting.load()) OPENSSL_thread_stop();
  --t_held;
  g_in_flight.fetch_sub(1);
}

bool exiting() { return g_exiting.load(std::memory_order_relaxed); }

namespace {
std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void announce_exit() {
  const std::int64_t end = steady_now_ns() + std::chrono::nanoseconds(kExitWait).count();
  std::int64_t none = 0;
  g_announced_end_ns.compare_exchange_strong(none, end == 0 ? 1 : end);  // the first announcement holds
}

std::optional<std::chrono::milliseconds> time_left_before_exit() {
  const std::int64_t end = g_announced_end_ns.load();
  if (end == 0) return std::nullopt;
  return whole_ms_rounded_up(std::chrono::nanoseconds(end - steady_now_ns()));
}

std::chrono::milliseconds whole_ms_rounded_up(std::chrono::nanoseconds left) {
  const std::int64_t ns = left.count();
  if (ns <= 0) return std::chrono::milliseconds(0);
  // Quotient and remainder apart: adding 999'999 first would overflow near the top of the range.
  constexpr std::int64_t kNsPerMs = 1'000'000;
  return std::chrono::milliseconds(ns / kNsPerMs + (ns % kNsPerMs != 0 ? 1 : 0));
}

}  // namespace net::exit_gate
