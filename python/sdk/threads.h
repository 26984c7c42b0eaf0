#pragma once
// The module's own threads: starting them and their names. Linux keeps 15 bytes of a thread name
// (and refuses longer ones), so the kernel sees the first 15 bytes; the full name stays with the
// thread for our own messages.

#include <pthread.h>

#include <string>

namespace sdk {

// Gives `thread` the first 15 bytes of `name` (what /proc/self/task/*/comm shows).
void set_kernel_thread_name(pthread_t thread, const std::string& name) noexcept;

// Records the calling thread's full name.
void set_this_thread_name(std::string name);

// The calling thread's full name; empty for threads the module did not start.
[[nodiscard]] const std::string& this_thread_name() noexcept;

// Starts a joinable thread running `body(arg)` named `name`; 0 or the error number.
[[nodiscard]] int start_named_thread(pthread_t& thread, void* (*body)(void*), void* arg,
                                     const std::string& name) noexcept;

// The operating system's text for an error number (thread-safe).
[[nodiscard]] std::string error_text(int error);

}  // namespace sdk
