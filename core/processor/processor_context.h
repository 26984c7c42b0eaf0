#pragma once
// Parameter record shared between a processor (audio thread) and its context
// handles (any thread). The processor reads it once per call; every field is
// one relaxed atomic, so no lock is ever taken on either side.

#include <atomic>
#include <cstddef>

namespace processor {

struct ProcessorContext {
  std::atomic<std::size_t> audio_delay{0};
  std::atomic<float> enhancement_level{1.0f};
  std::atomic<bool> reset_request{false};
  std::atomic<bool> bypass{false};
};

static_assert(std::atomic<std::size_t>::is_always_lock_free);

}  // namespace processor
