#pragma once
// The 15 instruments of a session's user metrics and their cumulative state.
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

struct Instrument {
  std::string_view name;
  std::string_view unit;  // empty: created without a unit
  std::string_view description;
  InstrumentKind kind;
};

// Creation order, which is also the order of the metrics in an export.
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
  OutputDelay,
};

inline constexpr std::size_t kInstrumentCount = 15;

extern const std::array<Instrument, kInstrumentCount> kInstruments;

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
