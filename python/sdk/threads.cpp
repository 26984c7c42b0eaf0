#include "sdk/threads.h"

#include <cstring>

namespace sdk {

namespace {

constexpr std::size_t kKernelNameBytes = 15;

thread_local std::string tls_name;

}  // namespace

void set_kernel_thread_name(pthread_t thread, const std::string& name) noexcept {
  const std::string kernel = name.substr(0, kKernelNameBytes);
  pthread_setname_np(thread, kernel.c_str());
}

void set_this_thread_name(std::string name) { tls_name = std::move(name); }

const std::string& this_thread_name() noexcept { return tls_name; }

int start_named_thread(pthread_t& thread, void* (*body)(void*), void* arg, const std::string& name) noexcept {
  const int error = pthread_create(&thread, nullptr, body, arg);
  // Named by the creator as well, so the name is visible as soon as this returns.
  if (error == 0) set_kernel_thread_name(thread, name);
  return error;
}

std::string error_text(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);  // the GNU form: returns the text
}

}  // namespace sdk
