#pragma once
// Counts heap allocations (through the shared per-thread allocation counter)
// and mutex locks made by the current thread while a guard is armed. The lock
// interposer lives in audio_guard.cpp, linked into the test binary, so every
// pthread_mutex_lock of the process passes through it.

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
