// The exit gate in a process that exits (exit_gate_test.cpp runs it).
//
//   net_exit_gate_probe MODE
//
// Every mode first registers an exit handler that runs after all the others
// ("later handlers ran"). Most modes start a watcher thread that holds a pass
// and, once the gate's exit handler has begun, reports whether OpenSSL is
// still usable (its cleanup has not run yet) and whether a new entry is
// refused, then leaves. Modes:
//
//   curl_first       libcurl's global initialisation first initialises OpenSSL
//   openssl_first    OpenSSL initialised before libcurl (as by Python's _ssl)
//   gate_first       the gate used before libcurl was ever initialised
//   control          no gate: a handler registered before OpenSSL's
//                    initialisation sees OpenSSL cleaned up (the oracle works)
//   pass_never_left  the watcher never leaves: the exit goes on after the bound
//   exit_inside_pass the exiting thread holds a pass itself (no watcher)
//   fork_child       a child forked while another thread holds a pass exits
//
// Standard error goes to standard output.

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "net/curl_global.h"
#include "net/exit_gate.h"

namespace {

pid_t g_original_pid = 0;
std::atomic<bool> g_watching{false};
std::atomic<bool> g_release{false};

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// OpenSSL's init functions return 0 once its cleanup has run.
const char* openssl_state() {
  return OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1 ? "openssl alive" : "openssl stopped";
}

void later_handler() {
  if (getpid() == g_original_pid) say("later handlers ran");
}

void control_handler() { say(openssl_state()); }

bool wait_until(const std::atomic<bool>& flag) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Holds a pass until the exit begins, reports, and leaves (or never does).
void watch(bool leave) {
  auto pass = net::exit_gate::Pass::try_enter();
  if (!pass) _exit(6);
  g_watching.store(true);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!net::exit_gate::exiting()) {
    if (std::chrono::steady_clock::now() > until) _exit(7);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  say(openssl_state());
  const auto again = net::exit_gate::Pass::try_enter();
  say(again ? "entry granted" : "entry refused");
  if (!leave) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void start_watcher(bool leave) {
  std::thread(watch, leave).detach();
  if (!wait_until(g_watching)) _exit(8);
}

}  // namespace

// LeakSanitizer's hook: no leak check in a forked child, which inherits the
// records of threads it does not have.
extern "C" int __lsan_is_turned_off() { return getpid() != g_original_pid; }

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MODE\n", argv[0]);
    return 2;
  }
  dup2(STDOUT_FILENO, STDERR_FILENO);
  g_original_pid = getpid();
  std::atexit(later_handler);
  const std::string mode = argv[1];

  if (mode == "curl_first") {
    if (!net::curl_global_ready()) return 5;
    start_watcher(true);
  } else if (mode == "openssl_first") {
    OPENSSL_init_ssl(0, nullptr);
    if (!net::curl_global_ready()) return 5;
    start_watcher(true);
  } else if (mode == "gate_first") {
    start_watcher(true);
  } else if (mode == "control") {
    std::atexit(control_handler);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  } else if (mode == "pass_never_left") {
    if (!net::curl_global_ready()) return 5;
    start_watcher(false);
  } else if (mode == "exit_inside_pass") {
    if (!net::curl_global_ready()) return 5;
    const auto pass = net::exit_gate::Pass::try_enter();
    if (!pass) return 6;
    std::exit(0);
  } else if (mode == "fork_child") {
    if (!net::curl_global_ready()) return 5;
    std::thread([] {
      const auto pass = net::exit_gate::Pass::try_enter();
      g_watching.store(true);
      wait_until(g_release);
    }).detach();
    if (!wait_until(g_watching)) return 8;
    const auto began = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) std::exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    const bool quick = std::chrono::steady_clock::now() - began < net::exit_gate::kExitWait;
    say(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "child exited 0" : "child failed");
    say(quick ? "child did not wait" : "child waited for the bound");
    g_release.store(true);
  } else {
    return 2;
  }
  std::exit(0);
}
