#pragma once
// Detector records shared by reference count between a pipeline (audio thread)
// and its VAD or energy-VAD context handles (any thread). Every field is one
// word read and written with relaxed single-word atomics: a reader sees the old
// or the new value of each field, never a torn one, and nothing orders them.

#include <atomic>

namespace processor {

// Energy VAD of an enhancement pipeline. Durations are seconds.
struct EnergyVadState {
  std::atomic<float> sensitivity{6.0f};  // threshold = 10^(-sensitivity)
  std::atomic<float> speech_hold{0.03f};
  std::atomic<float> min_speech{0.0f};
  std::atomic<float> max_hold{0.0f};  // written by the pipeline only
  std::atomic<bool> active{false};    // set by the first energy-VAD context, never cleared
  std::atomic<bool> reset_request{false};
  std::atomic<bool> decision{false};
};

// Model VAD of a VAD pipeline. Durations are seconds.
struct VadDetectorState {
  std::atomic<float> probability{0.0f};
  std::atomic<float> max_hold{0.0f};
  std::atomic<float> speech_hold{0.0f};
  std::atomic<float> min_speech{0.0f};
  std::atomic<float> sensitivity{0.5f};  // probability threshold
  std::atomic<bool> decision{false};
};

static_assert(std::atomic<float>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

}  // namespace processor
