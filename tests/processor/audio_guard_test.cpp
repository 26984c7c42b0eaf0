#include "audio_guard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// The guard itself must see what the audio path is checked for.
TEST(AudioGuard, SeesAllocationsAndLocks) {
  std::mutex mutex;
  std::size_t allocations = 0;
  [[maybe_unused]] std::size_t locks = 0;
  {
    support::AudioGuard guard;
    auto p = std::make_unique<int>(1);
    std::vector<float> v(100);
    { const std::lock_guard lock(mutex); }
    allocations = guard.counts().allocations;
    locks = guard.counts().locks;
  }
  EXPECT_GE(allocations, 2u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_EQ(locks, 1u);
  support::AudioGuard guard;
  void* volatile raw = std::malloc(16);  // volatile: the pair must not be elided
  std::free(raw);
  EXPECT_GE(guard.counts().allocations, 1u);  // the allocation and its release
#endif
}

}  // namespace
