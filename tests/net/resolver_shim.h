#pragma once
// The test side of the slow resolver (resolver_shim.c), which CTest preloads
// into the tests registered with zel_test_under_resolver_shim (CMake).
//
// The shim must not reach the servers and tools these tests start (a
// sanitizer runtime preloaded with it would run inside Python): every test
// file that uses it drops LD_PRELOAD from its environment before main, once
// the libraries are loaded.

#include <dlfcn.h>
#include <stdlib.h>

#include <chrono>

namespace resolver_shim {

// Resolves after 30 s (to 127.0.0.1) under the shim.
inline constexpr char kSlowHost[] = "slow.zel.test";

template <typename F>
F shim_function(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

// Lookups of kSlowHost begun so far in this process; -1 when the shim is not
// loaded.
inline long slow_lookups() {
  const auto f = shim_function<long (*)()>("zel_resolver_shim_slow_lookups");
  return f != nullptr ? f() : -1;
}

// Lookups of kSlowHost that have ended (answered) so far.
inline long slow_answers() {
  const auto f = shim_function<long (*)()>("zel_resolver_shim_slow_answers");
  return f != nullptr ? f() : -1;
}

// The delay of the lookups that begin afterwards (30 s until set).
inline void set_delay(std::chrono::milliseconds delay) {
  if (const auto f = shim_function<void (*)(long)>("zel_resolver_shim_set_delay_ms"))
    f(static_cast<long>(delay.count()));
}

inline bool loaded() { return slow_lookups() >= 0; }

inline constexpr char kNotLoaded[] =
    "the resolver shim is not preloaded: run this test through ctest (zel_test_under_resolver_shim)";

// Keeps the shim out of child processes; a static initialiser calls it.
inline bool keep_out_of_children() {
  unsetenv("LD_PRELOAD");
  return true;
}

}  // namespace resolver_shim
