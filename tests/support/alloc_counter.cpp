/*
 * Counts the calling thread's allocations and releases between arm() and disarm() by replacing the
 * global allocation functions. The operator new and delete forms go through the counted_ helpers
 * to the malloc family, which forwards to glibc's __libc_ entry points. In address or thread
 * sanitizer builds the malloc replacements drop out and the runtime's hooks report to note()
 * instead. The flag and the count are thread-local, so they need no lock, but arm() and disarm()
 * must run on the thread being measured.
 */
#include "support/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ALLOC_COUNTER_SANITIZER 1
// From the sanitizer runtime's allocator interface (its header ships with clang only).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace alloc_counter {
namespace {

// Armed per thread: only the calls of the thread under test count, never those of a
// background thread (telemetry, test harness) that happens to run at the same time.
thread_local bool t_armed = false;
// Both variables start from constants, so reading them inside malloc runs no initialiser, even
// early in start-up.
thread_local std::size_t t_count = 0;

inline void note() noexcept {
  if (t_armed) ++t_count;
}

#ifdef ALLOC_COUNTER_SANITIZER
void on_malloc(const volatile void*, std::size_t) { note(); }
void on_free(const volatile void*) { note(); }
// Exists so that its initialiser registers the hooks during static initialisation; the value
// itself is not read.
[[maybe_unused]] const int g_hooks = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
#endif

}  // namespace

// Clearing the count first lets a repeated arm() start again from zero.
void arm() noexcept {
  t_count = 0;
  t_armed = true;
}

std::size_t disarm() noexcept {
  t_armed = false;
  return t_count;
}

}  // namespace alloc_counter

#ifndef ALLOC_COUNTER_SANITIZER
// The malloc family, forwarded to glibc's own implementation.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
  alloc_counter::note();
  return __libc_malloc(n);
}
void* calloc(std::size_t count, std::size_t n) {
  alloc_counter::note();
  return __libc_calloc(count, n);
}
// One call adds one to the count, whether or not the block moves.
void* realloc(void* p, std::size_t n) {
  alloc_counter::note();
  return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
  alloc_counter::note();
  return __libc_memalign(alignment, n);
}
void* memalign(std::size_t alignment, std::size_t n) {
  alloc_counter::note();
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  alloc_counter::note();
  void* p = __libc_memalign(alignment, n);
  // Failure is reported through the return value, and *out keeps its old content.
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void free(void* p) {
  if (p != nullptr) alloc_counter::note();
  __libc_free(p);
}
}
#endif

// Global operator new and delete, counted, on top of the malloc family.
namespace {
void* counted_new(std::size_t n) {
  // This comes on top of the note() in malloc or its hook, so a single new adds two to the count.
  alloc_counter::note();
  // A request for zero bytes asks for one, so a null result can only mean failure.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* counted_new_aligned(std::size_t n, std::align_val_t alignment) {
  alloc_counter::note();
  const auto a = static_cast<std::size_t>(alignment);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 20 bytes at
  // alignment 16 give 35 / 16 * 16 = 32.
  void* p = std::aligned_alloc(a, (n + a - 1) / a * a);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void counted_delete(void* p) noexcept {
  if (p != nullptr) alloc_counter::note();
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
// An exception leaving a noexcept function would terminate the program, so the failure becomes
// null here.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) { return counted_new_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_new_aligned(n, a); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
// Blocks from aligned_alloc are released by plain free(), so size and alignment can be ignored.
void operator delete(void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_delete(p); }
