#include "telemetry/instruments.h"

#include <cmath>
#include <limits>

namespace telemetry {

const std::array<Instrument, kInstrumentCount> kInstruments = {{
    {"usage.processed", "ms", "Cumulative duration of audio processed this session.",
     InstrumentKind::IntGauge},
    {"audio.sample_rate", "Hz", "Sample rate of the audio stream configured for this session.",
     InstrumentKind::IntGauge},
    {"audio.channels", "", "Number of audio channels configured for this session.", InstrumentKind::IntGauge},
    {"audio.frame_size", "{samples}", "Number of samples per processing block configured for this session.",
     InstrumentKind::IntGauge},
    {"processor.enhancement_level", "", "Current enhancement strength on a scale from 0.0 to 1.0.",
     InstrumentKind::DoubleGauge},
    {"processor.bypass", "",
     "Whether the enhancement processor is in bypass mode (1 = bypass active, 0 = processing active).",
     InstrumentKind::IntGauge},
    {"processor.vad_created", "",
     "Whether this session runs a dedicated voice activity detection (VAD) model (1 = VAD model, 0 = any "
     "other model).",
     InstrumentKind::IntGauge},
    {"experimental.processor.realtime_violations", "",
     "Cumulative number of process() calls that exceeded the audio buffer duration, indicating real-time "
     "budget overruns.",
     InstrumentKind::IntCounter},
    {"experimental.processor.process_duration_avg", "ns",
     "Average wall-clock time spent inside process() per call over the last export interval.",
     InstrumentKind::DoubleGauge},
    {"experimental.processor.process_duration_max", "ns",
     "Peak wall-clock time spent inside process() in any single call during the last export interval.",
     InstrumentKind::IntGauge},
    {"experimental.vad.speech_duration", "ms",
     "Cumulative duration of audio frames classified as containing speech by the voice activity detector. "
     "Reported for dedicated VAD models only; always zero for enhancement and bypass models.",
     InstrumentKind::IntGauge},
    {"experimental.audio.input_clipping_samples", "{samples}",
     "Cumulative number of input samples outside the [-1.0, 1.0] range (full-scale clipping).",
     InstrumentKind::IntCounter},
    {"experimental.audio.output_clipping_samples", "{samples}",
     "Cumulative number of output samples whose absolute value reached or exceeded 1.0 (full-scale clipping) "
     "after enhancement.",
     InstrumentKind::IntCounter},
    {"experimental.audio.snr", "dB",
     "Signal-to-noise ratio of the enhanced audio over the last export interval, computed as "
     "10*log10(signal_power / noise_power) where noise is the residual between the original and enhanced "
     "signal. Not reported during bypass.",
     InstrumentKind::DoubleGauge},
    {"processor.output_delay", "{samples}",
     "Algorithmic delay introduced by the enhancement model, measured in samples.", InstrumentKind::IntGauge},
}};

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
    if (std::fabs(snr) <= std::numeric_limits<double>::max()) state.set(I::Snr, snr);
  }
}

}  // namespace telemetry
