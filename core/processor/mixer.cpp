/*
 * Blends a hop of enhanced audio with the delayed dry hop, in place in the dry buffer. For each
 * hop the smooth mixer first lets the routing count speech, then builds the half mix, sets its own
 * gain target from the speech probability, and finally crossfades between the two blends sample by
 * sample. Both gains move through one shared ramp step and keep their state between hops, so the
 * routing's length must be prepared before its first ramp.
 */
#include "processor/mixer.h"

#include <cmath>
#include <limits>

#include "common/checked.h"
#include "common/stop.h"

namespace processor {

// After length steps the remaining distance is 0.01 of the original: a length of 480 gives about
// 0.99045. A length of 0 gives 0.01 to the power of infinity, which is 0.
float ramp_coefficient(std::int32_t length) noexcept {
  return std::pow(0.01f, 1.0f / static_cast<float>(length));
}

namespace {

// Shared by the smoothed gain and the routing gain.
float advance(float& gain, float target, float coefficient, std::int32_t& countdown) noexcept {
  if (countdown >= 1) {
    // The last step assigns the target, removing the 1 % an exponential would leave; with the
    // countdown at 0 the gain then holds.
    --countdown;
    gain = countdown == 0 ? target : gain * coefficient + (1.0f - coefficient) * target;
  }
  return gain;
}

}  // namespace

void simple_mix(std::span<float> dry, std::span<const float> wet, float effective_level) noexcept {
  if (dry.size() != wet.size()) common::stop("dry and wet slices must have the same length");
  const float keep = 1.0f - effective_level;
  for (std::size_t i = 0; i < dry.size(); ++i) dry[i] = wet[i] * effective_level + dry[i] * keep;
}

// The starting threshold is the one mix() derives at level 1.
SmoothMixer::SmoothMixer(const SmoothMixerConfig& config, std::uint32_t rate, std::size_t hop) noexcept
    : detector_(std::fmax(config.threshold_max, config.low_clip), config.hold, config.min_speech, rate, hop),
      coefficient_(0.0f),
      length_(common::round_to_count<std::int32_t>(config.smoothing_time * static_cast<float>(rate))),
      wet_amount_(config.max_dry_wet),
      max_dry_wet_(config.max_dry_wet),
      low_clip_(config.low_clip),
      threshold_max_(config.threshold_max) {
  coefficient_ = ramp_coefficient(length_);
}

void SmoothMixer::clear() noexcept {
  detector_.clear();
  gain_ = 0.0f;
  target_ = 0.0f;
  countdown_ = 0;
}

void SmoothMixer::mix(SmartMixerRouting& routing, float probability, float level, float effective_level,
                      std::span<float> dry, std::span<float> wet, std::span<float> half) noexcept {
  if (dry.size() != wet.size() || dry.size() != half.size()) {
    common::stop("dry and wet slices must have the same length");
  }
  routing.detect(probability);

  const float half_level = effective_level / 2.0f;
  for (std::size_t i = 0; i < dry.size(); ++i) half[i] = wet[i] * half_level + dry[i] * (1.0f - half_level);

  wet_amount_ = level * max_dry_wet_;
  const float scaled = std::sqrt(level) * threshold_max_;
  // fmax keeps the other operand when one is NaN.
  const float threshold = std::fmax(scaled, low_clip_);
  // Hold history gathered under another threshold would distort the decision, so it is dropped.
  if (threshold_changed(detector_.threshold(), threshold)) {
    detector_.set_threshold(threshold);
    detector_.clear();
  }
  const bool decision = detector_.step(probability > detector_.threshold());
  target_ = decision ? 1.0f : 0.0f;
  // Restarted every hop: with a length of 480 and hops of 160 the gain never lands exactly, but
  // each hop leaves about 0.215 of the distance.
  countdown_ = length_;
  // A smoothing time under half a sample means no smoothing: without this the
  // countdown would never run and the gain would stay where it was (0 after a reset).
  if (length_ <= 0) gain_ = target_;

  // Needs the delayed dry signal intact, so dry is overwritten only in the last loop.
  for (std::size_t i = 0; i < dry.size(); ++i) wet[i] = wet[i] * wet_amount_ + dry[i] * (1.0f - wet_amount_);
  for (std::size_t i = 0; i < dry.size(); ++i) wet[i] *= advance(gain_, target_, coefficient_, countdown_);
  for (std::size_t i = 0; i < dry.size(); ++i) {
    const float g = routing.next_gain();
    dry[i] = wet[i] * g + half[i] * (1.0f - g);
  }
}

void SmartMixerRouting::configure(bool enabled, float probability_threshold,
                                  std::uint32_t hop_limit) noexcept {
  enabled_ = enabled;
  threshold_ = probability_threshold;
  hop_limit_ = hop_limit;
  clear();
}

void SmartMixerRouting::prepare(std::uint32_t rate) noexcept {
  length_ = common::round_to_count<std::int32_t>(0.03f * static_cast<float>(rate));
  coefficient_ = ramp_coefficient(length_);
  clear();
}

void SmartMixerRouting::clear() noexcept {
  // Disabled routing starts fully open, leaving the half mix unheard.
  gain_ = enabled_ ? 0.0f : 1.0f;
  target_ = gain_;
  countdown_ = 0;
  speech_hops_ = 0;
  speech_seen_ = false;
}

void SmartMixerRouting::detect(float probability) noexcept {
  if (!enabled_ || speech_seen_) return;
  if (probability > threshold_) {
    if (speech_hops_ != std::numeric_limits<std::uint32_t>::max()) ++speech_hops_;
    // The hops must be consecutive and exceed the limit: with 10, the eleventh opens the routing
    // until the next clear().
    if (speech_hops_ > hop_limit_) {
      speech_seen_ = true;
      target_ = 1.0f;
      countdown_ = length_;
      if (length_ <= 0) gain_ = target_;
    }
  } else {
    speech_hops_ = 0;
  }
}

float SmartMixerRouting::next_gain() noexcept { return advance(gain_, target_, coefficient_, countdown_); }

}  // namespace processor
