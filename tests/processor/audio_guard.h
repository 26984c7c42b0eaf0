#pragma once
// Counts heap allocations and mutex locks made by the current thread while a
// guard is armed. The counting operators live in audio_guard.cpp, linked into
// the test binary, so every malloc, calloc, realloc, operator new and
// pthread_mutex_lock of the process passes through them.

#include <cstddef>

namespace support {

struct AudioGuardCounts {
  std::size_t allocations = 0;
  std::size_t locks = 0;
};

class AudioGuard {
 public:
  AudioGuard() noexcept;
  ~AudioGuard();
  AudioGuard(const AudioGuard&) = delete;
  AudioGuard& operator=(const AudioGuard&) = delete;
  [[nodiscard]] AudioGuardCounts counts() const noexcept;
};

}  // namespace support
