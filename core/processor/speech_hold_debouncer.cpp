/*
 * Turns durations in seconds into frame counts and smooths a stream of speech flags with them.
 * Each step writes its flag into a ring; a speech frame is then judged by the length of its run, a
 * silent one by how much speech the ring still holds. Settings that change the ring's length also
 * clear the state, because old flags would sit at positions that no longer fit.
 */
#include "processor/speech_hold_debouncer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/checked.h"

namespace processor {

std::size_t seconds_to_frames(float seconds, std::uint32_t rate, std::size_t hop) noexcept {
  if (hop == 0) return 0;
  // For example 0.03 s at 16000 Hz with a hop of 160 is 480 / 160 = 3 frames.
  return common::round_to_count<std::size_t>(seconds * static_cast<float>(rate) / static_cast<float>(hop));
}

float calculate_speech_hold_duration(std::size_t frames, std::uint32_t rate, std::size_t hop) noexcept {
  if (rate == 0) return 0.0f;
  const std::size_t samples =
      common::checked_mul(frames, hop).value_or(std::numeric_limits<std::size_t>::max());
  return static_cast<float>(samples / 2) / static_cast<float>(rate);
}

std::size_t hold_window_length(float seconds, std::uint32_t rate, std::size_t hop) noexcept {
  const std::size_t frames = seconds_to_frames(seconds, rate, hop);
  // Comparing with half the cap before doubling keeps 2 * frames from overflowing; 300 frames or
  // more give 600.
  return frames >= kMaxVadWindow / 2 ? kMaxVadWindow : 2 * frames;
}

bool threshold_changed(float stored, float next) noexcept {
  const float larger = std::max(std::fabs(stored), std::fabs(next));
  // The tolerance is relative and the comparison strict, so two zeros count as unchanged.
  return std::fabs(stored - next) > 3.8146973e-06f * larger;
}

SpeechHoldDebouncer::SpeechHoldDebouncer(float threshold, float hold_seconds, float min_speech_seconds,
                                         std::uint32_t rate, std::size_t hop) noexcept
    : window_length_(hold_window_length(hold_seconds, rate, hop)),
      min_speech_frames_(seconds_to_frames(min_speech_seconds, rate, hop)),
      hold_threshold_(std::max<std::size_t>(window_length_ / 2, 1)),
      hop_(hop),
      threshold_(threshold),
      rate_(rate) {}

bool SpeechHoldDebouncer::step(bool speech) noexcept {
  // An empty window parks the position at 0, which avoids a modulo by zero.
  position_ = window_length_ == 0 ? 0 : (position_ + 1) % window_length_;
  window_[position_] = speech;
  std::size_t count = 0;
  for (std::size_t i = 0; i < window_length_; ++i) count += window_[i] ? 1 : 0;
  if (speech) {
    // Saturates, since a wrap to 0 would drop the decision in the middle of speech.
    if (run_ != std::numeric_limits<std::uint64_t>::max()) ++run_;
    decision_ = run_ >= min_speech_frames_;
  } else {
    run_ = 0;
    // With a window of 6 and a threshold of 3, three speech frames hold the decision through three
    // silent ones; the fourth overwrites the oldest speech flag and leaves 2. The threshold is at
    // least 1, so an empty window never holds.
    decision_ = count >= hold_threshold_;
  }
  return decision_;
}

void SpeechHoldDebouncer::clear() noexcept {
  window_.fill(false);
  position_ = 0;
  run_ = 0;
  decision_ = false;
}

float SpeechHoldDebouncer::min_speech_duration() const noexcept {
  if (rate_ == 0) return 0.0f;
  const std::size_t samples =
      common::checked_mul(min_speech_frames_, hop_).value_or(std::numeric_limits<std::size_t>::max());
  return static_cast<float>(samples) / static_cast<float>(rate_);
}

void SpeechHoldDebouncer::rescale(std::uint32_t rate, std::size_t hop) noexcept {
  // Both durations must be read before rate_ and hop_ change, as they are computed from them.
  const float min_speech = min_speech_duration();
  const float hold = hold_duration();
  rate_ = rate;
  hop_ = hop;
  min_speech_frames_ = seconds_to_frames(min_speech, rate, hop);
  const std::size_t length = hold_window_length(hold, rate, hop);
  if (length != window_length_) {
    window_length_ = length;
    hold_threshold_ = std::max<std::size_t>(length / 2, 1);
  }
  clear();
}

bool SpeechHoldDebouncer::set_window_length(std::size_t length) noexcept {
  // An unchanged length keeps the run and the window, so repeating a setting does not disturb a
  // decision.
  if (length == window_length_) return false;
  window_length_ = std::min(length, kMaxVadWindow);
  hold_threshold_ = std::max<std::size_t>(window_length_ / 2, 1);
  clear();
  return true;
}

}  // namespace processor
