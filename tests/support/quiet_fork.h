#pragma once
// fork() once every other thread of the process sleeps.
//
// The sanitizer runtimes of the compilers we build with take none of their own locks around
// fork(): a child forked while another thread is inside the instrumented allocator (or the stack
// store every allocation records into) waits forever on that lock. glibc's allocator is safe; the
// runtimes are not. Tests that fork while threads of the library run therefore wait, for up to a
// second, until every other thread is asleep in the kernel, then fork as they would anyway.

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace support {

// True when every thread of this process but the caller is in state S (sleeping).
inline bool other_threads_asleep() {
  const std::string self = std::to_string(static_cast<long>(syscall(SYS_gettid)));
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return true;
  bool asleep = true;
  while (dirent* entry = readdir(dir)) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == ".." || tid == self) continue;
    std::ifstream stat("/proc/self/task/" + tid + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;  // gone meanwhile
    if (line[close + 2] != 'S') {
      asleep = false;
      break;
    }
  }
  closedir(dir);
  return asleep;
}

inline pid_t fork_when_others_asleep() {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int quiet = 0;  // two readings in a row, a millisecond apart
  while (quiet < 2 && std::chrono::steady_clock::now() < limit) {
    quiet = other_threads_asleep() ? quiet + 1 : 0;
    if (quiet < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return fork();
}

}  // namespace support
