/*
 * Keeps one point per instrument and folds statistics snapshots into it. Gauges are overwritten
 * and counters accumulate, so a snapshot recorded twice is counted twice in the counters. A
 * recorded point stays recorded: when a snapshot lacks a duration or SNR, the previous value
 * remains.
 */
#include "telemetry/instruments.h"

#include <cmath>
#include <limits>

namespace telemetry {

void MetricsState::set(InstrumentId id, std::uint64_t value) noexcept {
  Point& p = points_[static_cast<std::size_t>(id)];
  p.recorded = true;
  p.as_u64 = value;
}

void MetricsState::set(InstrumentId id, double value) noexcept {
  Point& p = points_[static_cast<std::size_t>(id)];
  p.recorded = true;
  p.as_double = value;
}

void MetricsState::add(InstrumentId id, std::uint64_t value) noexcept {
  Point& p = points_[static_cast<std::size_t>(id)];
  p.recorded = true;
  // The headroom is computed first because the sum itself could wrap: with a total 5 below the
  // maximum, adding 9 exceeds the room of 5 and pins the total at the maximum.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - p.as_u64;
  p.as_u64 = value > room ? std::numeric_limits<std::uint64_t>::max() : p.as_u64 + value;
}

bool MetricsState::empty() const noexcept {
  for (const Point& p : points_) {
    if (p.recorded) return false;
  }
  return true;
}

void record_snapshot(const StatisticsSnapshot& s, MetricsState& state) noexcept {
  using I = InstrumentId;
  state.set(I::OutputDelay, s.output_delay);
  state.set(I::UsageProcessed, s.processed_ms);
  state.set(I::SpeechDuration, s.speech_duration_ms);
  state.set(I::AudioSampleRate, s.sample_rate);
  state.set(I::AudioFrameSize, s.frame_size);
  // The explicit type selects the integer overload; a plain 1 would be ambiguous between it and
  // the double one.
  state.set(I::AudioChannels, std::uint64_t{1});
  state.set(I::EnhancementLevel, static_cast<double>(s.enhancement_level));
  state.set(I::Bypass, std::uint64_t{s.bypass ? 1u : 0u});
  state.set(I::VadCreated, std::uint64_t{s.vad_created ? 1u : 0u});
  state.add(I::RealtimeViolations, s.realtime_violations);
  if (s.process_calls != 0) {
    state.set(I::ProcessDurationAvg,
              static_cast<double>(s.process_duration_sum_ns) / static_cast<double>(s.process_calls));
  }
  if (s.process_duration_max_ns != 0) state.set(I::ProcessDurationMax, s.process_duration_max_ns);
  state.add(I::InputClipping, s.input_clipping_samples);
  state.add(I::OutputClipping, s.output_clipping_samples);
  if (s.noise_power > 0.0) {
    const double snr = 10.0 * std::log10(s.signal_power / s.noise_power);
    // Zero signal power gives minus infinity, and a NaN fails the comparison too, so neither is
    // recorded.
    if (std::fabs(snr) <= std::numeric_limits<double>::max()) state.set(I::Snr, snr);
  }
}

}  // namespace telemetry
