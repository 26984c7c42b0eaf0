#pragma once
// Post-processing of per-frame speech flags into a held, debounced decision.
//
// One detector serves the model VAD, the energy VAD and the smooth mixer. A
// decision needs `min_speech_frames` consecutive speech frames to turn on and
// stays on while at least half of the recent window (the hold) was speech.

#include <array>
#include <cstddef>
#include <cstdint>

namespace processor {

inline constexpr std::size_t kMaxVadWindow = 600;

// Seconds to frames of `hop` samples: round half away from zero in f32, saturating.
[[nodiscard]] std::size_t seconds_to_frames(float seconds, std::uint32_t rate, std::size_t hop) noexcept;

// Hold duration (seconds) of a window of `frames` frames: half the window.
[[nodiscard]] float calculate_speech_hold_duration(std::size_t frames, std::uint32_t rate,
                                                   std::size_t hop) noexcept;

// Window length for a hold of `seconds`: twice the hold frames, capped at 600.
[[nodiscard]] std::size_t hold_window_length(float seconds, std::uint32_t rate, std::size_t hop) noexcept;

// True when two thresholds differ by more than 2^-18 of the larger magnitude.
[[nodiscard]] bool threshold_changed(float stored, float next) noexcept;

class SpeechHoldDebouncer {
 public:
  SpeechHoldDebouncer() = default;
  // hold and minimum speech in seconds, at `rate` with hops of `hop` samples.
  SpeechHoldDebouncer(float threshold, float hold_seconds, float min_speech_seconds, std::uint32_t rate,
                      std::size_t hop) noexcept;

  // One frame: returns and stores the decision.
  bool step(bool speech) noexcept;

  // Clears run counter, decision, window and position; keeps the settings.
  void clear() noexcept;

  // Keeps the hold and minimum-speech durations in seconds across a new rate or hop.
  void rescale(std::uint32_t rate, std::size_t hop) noexcept;

  // Window length from a hold; clears the state when it changes. Returns whether it changed.
  bool set_window_length(std::size_t length) noexcept;
  void set_min_speech_frames(std::size_t frames) noexcept { min_speech_frames_ = frames; }
  void set_threshold(float threshold) noexcept { threshold_ = threshold; }

  [[nodiscard]] float min_speech_duration() const noexcept;
  [[nodiscard]] float hold_duration() const noexcept {
    return calculate_speech_hold_duration(window_length_, rate_, hop_);
  }
  [[nodiscard]] bool decision() const noexcept { return decision_; }
  [[nodiscard]] float threshold() const noexcept { return threshold_; }
  [[nodiscard]] std::size_t window_length() const noexcept { return window_length_; }
  [[nodiscard]] std::size_t hold_threshold() const noexcept { return hold_threshold_; }
  [[nodiscard]] std::size_t min_speech_frames() const noexcept { return min_speech_frames_; }

 private:
  std::array<bool, kMaxVadWindow> window_{};
  std::size_t position_ = 0;
  std::size_t window_length_ = 0;
  std::size_t min_speech_frames_ = 0;
  std::size_t hold_threshold_ = 1;
  std::uint64_t run_ = 0;
  std::size_t hop_ = 1;
  float threshold_ = 0.0f;
  std::uint32_t rate_ = 1;
  bool decision_ = false;
};

}  // namespace processor
