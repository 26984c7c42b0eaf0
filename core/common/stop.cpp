#include "common/stop.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace common {

void stop(const char* message) noexcept {
  // write(2) rather than stdio: no allocation, no lock, safe on the audio thread.
  const size_t length = std::strlen(message);
  ssize_t ignored = ::write(STDERR_FILENO, message, length);
  ignored = ::write(STDERR_FILENO, "\n", 1);
  (void)ignored;
  std::abort();
}

}  // namespace common
