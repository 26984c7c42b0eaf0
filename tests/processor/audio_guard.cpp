#include "audio_guard.h"

#include <dlfcn.h>
#include <pthread.h>

#include "support/alloc_counter.h"

namespace {

thread_local bool armed = false;
thread_local std::size_t allocation_total = 0;
thread_local std::size_t lock_count = 0;

}  // namespace

namespace support {

AudioGuard::AudioGuard() noexcept {
  allocation_total = 0;
  lock_count = 0;
  armed = true;
  alloc_counter::arm();
}

AudioGuard::~AudioGuard() {
  alloc_counter::disarm();
  armed = false;
}

AudioGuardCounts AudioGuard::counts() const noexcept {
  // The shared counter restarts at every arm(): fold what it saw so far into the total.
  allocation_total += alloc_counter::disarm();
  const AudioGuardCounts result{allocation_total, lock_count};
  alloc_counter::arm();
  return result;
}

}  // namespace support

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Every mutex lock of the process passes through here; the sanitizers intercept
// the function themselves, so lock counting is a Release-build check.
namespace {
using MutexLock = int (*)(pthread_mutex_t*);
MutexLock real_mutex_lock() noexcept {
  // Resolved before main runs, so that no lookup happens while a guard is armed.
  static const MutexLock real = reinterpret_cast<MutexLock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  return real;
}
[[maybe_unused]] const MutexLock resolved_at_start = real_mutex_lock();
}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (armed) ++lock_count;
  return real_mutex_lock()(mutex);
}
#endif
