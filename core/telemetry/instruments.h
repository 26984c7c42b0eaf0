#pragma once
// The instruments of a session's user metrics and their cumulative state.
//
// This is our own small metrics layer: no provider, no views, no aggregation
// choices. Each instrument keeps, for the one attribute set a session has,
// its last recorded value (gauges) or its total since the metrics were built
// (counters). An instrument that was never recorded is absent from every
// export. Everything here runs on the telemetry thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "telemetry/statistics.h"

namespace telemetry {

enum class InstrumentKind : std::uint8_t {
  IntGauge,     // last value, exported as_int
  DoubleGauge,  // last value, exported as_double
  IntCounter,   // monotonic cumulative sum, exported as_int
};

enum class InstrumentId : std::size_t;

struct Instrument {
  InstrumentId id;  // the row's own position in kInstruments
  std::string_view name;
  std::string_view unit;  // empty: created without a unit
  std::string_view description;
  InstrumentKind kind;
};

// Creation order, which is also the order of the metrics in an export. An id
// is a position in kInstruments and in MetricsState's points.
enum class InstrumentId : std::size_t {
  UsageProcessed,
  AudioSampleRate,
  AudioChannels,
  AudioFrameSize,
  EnhancementLevel,
  Bypass,
  VadCreated,
  RealtimeViolations,
  ProcessDurationAvg,
  ProcessDurationMax,
  SpeechDuration,
  InputClipping,
  OutputClipping,
  Snr,
  OutputDelay,  // the last: kInstrumentCount counts up to it
};

inline constexpr std::size_t kInstrumentCount = static_cast<std::size_t>(InstrumentId::OutputDelay) + 1;

// One row per instrument, in InstrumentId order.
inline constexpr auto kInstruments = std::to_array<Instrument>({
    {InstrumentId::UsageProcessed, "usage.processed", "ms",
     "Cumulative duration of audio processed this session.", InstrumentKind::IntGauge},
    {InstrumentId::AudioSampleRate, "audio.sample_rate", "Hz",
     "Sample rate of the audio stream configured for this session.", InstrumentKind::IntGauge},
    {InstrumentId::AudioChannels, "audio.channels", "",
     "Number of audio channels configured for this session.", InstrumentKind::IntGauge},
    {InstrumentId::AudioFrameSize, "audio.frame_size", "{samples}",
     "Number of samples per processing block configured for this session.", InstrumentKind::IntGauge},
    {InstrumentId::EnhancementLevel, "processor.enhancement_level", "",
     "Current enhancement strength on a scale from 0.0 to 1.0.", InstrumentKind::DoubleGauge},
    {InstrumentId::Bypass, "processor.bypass", "",
     "Whether the enhancement processor is in bypass mode (1 = bypass active, 0 = processing active).",
     InstrumentKind::IntGauge},
    {InstrumentId::VadCreated, "processor.vad_created", "",
     "Whether this session runs a dedicated voice activity detection (VAD) model (1 = VAD model, 0 = any "
     "other model).",
     InstrumentKind::IntGauge},
    {InstrumentId::RealtimeViolations, "experimental.processor.realtime_violations", "",
     "Cumulative number of process() calls that exceeded the audio buffer duration, indicating real-time "
     "budget overruns.",
     InstrumentKind::IntCounter},
    {InstrumentId::ProcessDurationAvg, "experimental.processor.process_duration_avg", "ns",
     "Average wall-clock time spent inside process() per call over the last export interval.",
     InstrumentKind::DoubleGauge},
    {InstrumentId::ProcessDurationMax, "experimental.processor.process_duration_max", "ns",
     "Peak wall-clock time spent inside process() in any single call during the last export interval.",
     InstrumentKind::IntGauge},
    {InstrumentId::SpeechDuration, "experimental.vad.speech_duration", "ms",
     "Cumulative duration of audio frames classified as containing speech by the voice activity detector. "
     "Reported for dedicated VAD models only; always zero for enhancement and bypass models.",
     InstrumentKind::IntGauge},
    {InstrumentId::InputClipping, "experimental.audio.input_clipping_samples", "{samples}",
     "Cumulative number of input samples outside the [-1.0, 1.0] range (full-scale clipping).",
     InstrumentKind::IntCounter},
    {InstrumentId::OutputClipping, "experimental.audio.output_clipping_samples", "{samples}",
     "Cumulative number of output samples whose absolute value reached or exceeded 1.0 (full-scale clipping) "
     "after enhancement.",
     InstrumentKind::IntCounter},
    {InstrumentId::Snr, "experimental.audio.snr", "dB",
     "Signal-to-noise ratio of the enhanced audio over the last export interval, computed as "
     "10*log10(signal_power / noise_power) where noise is the residual between the original and enhanced "
     "signal. Not reported during bypass.",
     InstrumentKind::DoubleGauge},
    {InstrumentId::OutputDelay, "processor.output_delay", "{samples}",
     "Algorithmic delay introduced by the enhancement model, measured in samples.", InstrumentKind::IntGauge},
});

// Row i describes InstrumentId i, and no id is left without its row.
constexpr bool rows_follow_ids(const decltype(kInstruments)& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (static_cast<std::size_t>(rows[i].id) != i) return false;
  }
  return true;
}
static_assert(kInstruments.size() == kInstrumentCount, "one row per InstrumentId");
static_assert(rows_follow_ids(kInstruments), "the rows of kInstruments out of InstrumentId order");

constexpr const Instrument& instrument(InstrumentId id) { return kInstruments[static_cast<std::size_t>(id)]; }

// The cumulative state of every instrument of one session.
class MetricsState {
 public:
  struct Point {
    bool recorded = false;
    std::uint64_t as_u64 = 0;  // IntGauge, IntCounter
    double as_double = 0.0;    // DoubleGauge
  };

  void set(InstrumentId id, std::uint64_t value) noexcept;
  void set(InstrumentId id, double value) noexcept;
  // Counters only; the total saturates instead of wrapping.
  void add(InstrumentId id, std::uint64_t value) noexcept;

  const Point& point(InstrumentId id) const noexcept { return points_[static_cast<std::size_t>(id)]; }
  const std::array<Point, kInstrumentCount>& points() const noexcept { return points_; }
  bool empty() const noexcept;

 private:
  std::array<Point, kInstrumentCount> points_{};
};

// Records one statistics snapshot, as the metric callback does: the output
// delay, the format and state gauges, the counters, then the average and
// peak call durations and the SNR only where the snapshot has them.
void record_snapshot(const StatisticsSnapshot& snapshot, MetricsState& state) noexcept;

}  // namespace telemetry
