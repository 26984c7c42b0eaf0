#pragma once
// Dry/wet mixing of the enhanced hop with the delayed dry hop.
//
// The simple mix is a linear blend by the effective level. The smooth mixer
// lets the enhanced blend through only while the model reports speech, with a
// smoothed gain; the smart routing starts on a half mix and crossfades to the
// smooth blend once the model has reported speech for long enough.

#include <cstdint>
#include <span>

#include "processor/speech_hold_debouncer.h"

namespace processor {

// The smooth-mixer part of a model's metadata. Durations are seconds.
struct SmoothMixerConfig {
  float smoothing_time = 0.0f;
  float min_speech = 0.0f;
  float hold = 0.0f;
  float low_clip = 0.0f;
  float threshold_max = 0.0f;
  float max_dry_wet = 0.0f;
};

// The values the smooth mixer can use, from what it computes with each (README, "Environment
// variables"). The threshold is max(sqrt(level) x threshold maximum, low clip), compared with a
// speech probability in [0, 1]: at 1 or above no probability ever passes and the blend stays
// silent. The wet amount level x maximum dry/wet blends enhanced and dry: outside [0, 1] it
// extrapolates beyond either. The smoothed gain reaches 99 % of its target after the smoothing
// time: beyond 10 s it stays near its start (0, silence) for longer than any speech decision
// lasts, and from about 800 s at 192 kHz its coefficient rounds to 1 and it never moves. NaN lies
// outside every range. An environment override outside its range is ignored (the model's value
// stays). A model's own record is the model's choice: outside these ranges it gives silence or an
// extrapolated blend, never a non-finite one, and only its maximum dry/wet is bounded
// (pipeline_spec.h).
[[nodiscard]] constexpr bool usable_low_clip(float v) noexcept { return v >= 0.0f && v < 1.0f; }
[[nodiscard]] constexpr bool usable_threshold_max(float v) noexcept { return v >= 0.0f && v < 1.0f; }
[[nodiscard]] constexpr bool usable_max_dry_wet(float v) noexcept { return v >= 0.0f && v <= 1.0f; }
inline constexpr float kMaxSmoothingTime = 10.0f;  // seconds
[[nodiscard]] constexpr bool usable_smoothing_time(float seconds) noexcept {
  return seconds >= 0.0f && seconds <= kMaxSmoothingTime;
}

class SmoothMixer {
 public:
  SmoothMixer() = default;
  SmoothMixer(const SmoothMixerConfig& config, std::uint32_t rate, std::size_t hop) noexcept;

  void clear() noexcept;

  // Mixes into `dry` (delayed dry in, output out); `wet` holds the enhanced
  // hop and `half` is scratch of the same length. `routing` is applied last.
  void mix(class SmartMixerRouting& routing, float probability, float level, float effective_level,
           std::span<float> dry, std::span<float> wet, std::span<float> half) noexcept;

  [[nodiscard]] const SpeechHoldDebouncer& detector() const noexcept { return detector_; }
  [[nodiscard]] float gain() const noexcept { return gain_; }
  [[nodiscard]] std::int32_t smoothing_length() const noexcept { return length_; }
  [[nodiscard]] float low_clip() const noexcept { return low_clip_; }
  [[nodiscard]] float threshold_max() const noexcept { return threshold_max_; }
  [[nodiscard]] float max_dry_wet() const noexcept { return max_dry_wet_; }

 private:
  SpeechHoldDebouncer detector_;
  float gain_ = 0.0f;
  float target_ = 0.0f;
  float coefficient_ = 0.0f;
  std::int32_t countdown_ = 0;
  std::int32_t length_ = 0;
  float wet_amount_ = 0.0f;
  float max_dry_wet_ = 0.0f;
  float low_clip_ = 0.0f;
  float threshold_max_ = 0.0f;
};

class SmartMixerRouting {
 public:
  static constexpr float kDefaultThreshold = 0.65f;
  static constexpr std::uint32_t kDefaultHopLimit = 10;

  // Enabled unless the environment disables it; see EnhancementPipeline.
  void configure(bool enabled, float probability_threshold, std::uint32_t hop_limit) noexcept;
  // Ramp length for `rate` and the initial state.
  void prepare(std::uint32_t rate) noexcept;
  void clear() noexcept;

  // Counts hops with a speech probability above the threshold; opens the routing after enough.
  void detect(float probability) noexcept;
  // Advances the routing gain by one sample.
  float next_gain() noexcept;

  [[nodiscard]] bool enabled() const noexcept { return enabled_; }
  [[nodiscard]] bool speech_seen() const noexcept { return speech_seen_; }
  [[nodiscard]] float gain() const noexcept { return gain_; }
  [[nodiscard]] std::int32_t ramp_length() const noexcept { return length_; }
  [[nodiscard]] std::uint32_t hop_limit() const noexcept { return hop_limit_; }
  [[nodiscard]] float probability_threshold() const noexcept { return threshold_; }

 private:
  float gain_ = 0.0f;
  float target_ = 0.0f;
  float coefficient_ = 0.0f;
  std::int32_t countdown_ = 0;
  std::int32_t length_ = 0;
  std::uint32_t speech_hops_ = 0;
  float threshold_ = kDefaultThreshold;
  std::uint32_t hop_limit_ = kDefaultHopLimit;
  bool speech_seen_ = false;
  bool enabled_ = true;
};

// x[i] = wet[i] * e + x[i] * (1 - e)
void simple_mix(std::span<float> dry, std::span<const float> wet, float effective_level) noexcept;

// One step of an exponential ramp toward `target` that lands on it after `countdown` samples.
[[nodiscard]] float ramp_coefficient(std::int32_t length) noexcept;

}  // namespace processor
