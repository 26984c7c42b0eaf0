#include "audio_guard.h"

#include <dlfcn.h>

#include <cerrno>
#include <pthread.h>

#include <cstdlib>
#include <new>

namespace {

thread_local bool armed = false;
thread_local std::size_t allocation_count = 0;
thread_local std::size_t lock_count = 0;

void note_allocation() noexcept {
  if (armed) ++allocation_count;
}

}  // namespace

namespace support {

AudioGuard::AudioGuard() noexcept {
  allocation_count = 0;
  lock_count = 0;
  armed = true;
}

AudioGuard::~AudioGuard() { armed = false; }

AudioGuardCounts AudioGuard::counts() const noexcept { return {allocation_count, lock_count}; }

}  // namespace support

// glibc's own entry points stay reachable under these names.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void __libc_free(void*);

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The sanitizers replace malloc themselves; there operator new still counts.
extern "C" void* malloc(std::size_t size) {
  note_allocation();
  return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t n, std::size_t size) {
  note_allocation();
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, std::size_t size) {
  note_allocation();
  return __libc_realloc(p, size);
}
extern "C" void free(void* p) { __libc_free(p); }
extern "C" void* __libc_memalign(std::size_t, std::size_t);
extern "C" int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  note_allocation();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) {
  note_allocation();
  return __libc_memalign(alignment, size);
}
#endif

void* operator new(std::size_t size) {
  note_allocation();
  if (size == 0) size = 1;
  if (void* p = std::malloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  note_allocation();
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void* operator new(std::size_t size, std::align_val_t align) {
  note_allocation();
  void* p = nullptr;
  const std::size_t a = static_cast<std::size_t>(align) < sizeof(void*) ? sizeof(void*) : static_cast<std::size_t>(align);
  if (posix_memalign(&p, a, size == 0 ? 1 : size) != 0) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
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
