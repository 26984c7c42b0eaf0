/*
 * Silences quiet stretches in place: a peak follower with linear decay and two thresholds sets the
 * open state, and the gain moves one step per sample towards it. State carries over between
 * process calls, while set_rate and clear start again closed and silent.
 */
#include "processor/noise_gate.h"

#include <cmath>
#include <limits>
#include <numbers>

#include "common/checked.h"

namespace processor {

void NoiseGate::set_rate(std::uint32_t rate) noexcept {
  rate_ = static_cast<float>(rate);
  sample_ns_ = common::saturating_cast<std::uint64_t>(static_cast<double>(1.0f / rate_) * 1e9);
  release_step_ = 1.0f / (rate_ * kReleaseSeconds);
  attack_step_ = 1.0f / (rate_ * kAttackSeconds);
  // Linear fall per sample: at 48 kHz the envelope drops from the open to the close level in 640
  // samples.
  envelope_decay_ = (kOpenLevel - kCloseLevel) / (rate_ * kEnvelopeSeconds);
  clear();
}

void NoiseGate::clear() noexcept {
  elapsed_ns_ = 0;
  gain_ = 0.0f;
  envelope_ = 0.0f;
  open_ = false;
}

void NoiseGate::process(std::span<float> samples) noexcept {
  constexpr float pi = std::numbers::pi_v<float>;
  // The gain rests at 0 or 1 for long stretches: its raised-cosine shape is recomputed only when
  // the gain moves (NaN compares unequal, so the first sample computes it).
  float shaped_gain = std::numeric_limits<float>::quiet_NaN();
  float shape = 0.0f;
  for (float& x : samples) {
    const float magnitude = std::fabs(x);
    if (!open_ && magnitude > kOpenLevel) open_ = true;
    const float decayed = envelope_ - envelope_decay_;
    envelope_ = std::isnan(magnitude) ? decayed : std::fmax(decayed, magnitude);
    bool just_closed = false;
    if (open_ && envelope_ < kCloseLevel) {
      open_ = false;
      // The closing sample already counts towards the hold, so just_closed keeps it from being
      // added twice.
      elapsed_ns_ = sample_ns_;
      just_closed = true;
    }
    if (open_) {
      gain_ = std::fmin(gain_ + attack_step_, 1.0f);
    } else {
      if (!just_closed) {
        elapsed_ns_ =
            common::checked_add(elapsed_ns_, sample_ns_).value_or(std::numeric_limits<std::uint64_t>::max());
      }
      if (elapsed_ns_ > kHoldNs) gain_ = std::fmax(gain_ - release_step_, 0.0f);
    }
    if (!(gain_ == shaped_gain)) {
      shaped_gain = gain_;
      shape = 1.0f - std::cos(pi * gain_);
    }
    // shape runs from 0 to 2, hence the half: a gain of 0.5 gives shape 1 and a factor of 0.5.
    x = x * 0.5f * shape;
  }
}

}  // namespace processor
