#pragma once
// Per-call statistics of a processing call and their hand-off from the audio
// thread to the telemetry thread.

#include <cstdint>
#include <memory>
#include <utility>

#include "common/triple_buffer.h"

namespace telemetry {

// One snapshot of a handle's statistics; all-zero is the initial value.
// Counters of calls the reader has not taken yet are combined by `merge`.
struct StatisticsSnapshot {
  std::uint64_t process_calls = 0;            // sum
  std::uint64_t speech_duration_ms = 0;       // latest
  std::uint64_t input_clipping_samples = 0;   // sum
  std::uint64_t output_clipping_samples = 0;  // sum
  double signal_power = 0.0;                  // sum
  double noise_power = 0.0;                   // sum
  std::uint64_t process_duration_sum_ns = 0;  // sum
  std::uint64_t process_duration_max_ns = 0;  // maximum
  std::uint64_t realtime_violations = 0;      // sum
  std::uint64_t processed_ms = 0;             // latest
  bool vad_created = false;                   // latest
  std::uint64_t sample_rate = 0;              // latest
  std::uint64_t frame_size = 0;               // latest
  std::uint64_t output_delay = 0;             // latest
  float enhancement_level = 0.0f;             // latest
  bool bypass = false;                        // latest

  bool operator==(const StatisticsSnapshot&) const = default;
};

// `older` followed by `newer`: sums add, the maximum is kept, latest fields
// come from `newer`.
StatisticsSnapshot merge(const StatisticsSnapshot& older, const StatisticsSnapshot& newer) noexcept;

using StatisticsBuffer = common::TripleBuffer<StatisticsSnapshot>;
using StatisticsReader = common::TripleBufferReader<StatisticsSnapshot>;

// The writer half held by a session whose metrics are enabled. Publishing
// neither allocates nor locks: it runs on the audio thread.
class StatisticsPublisher {
 public:
  explicit StatisticsPublisher(common::TripleBufferWriter<StatisticsSnapshot> writer)
      : writer_(std::move(writer)) {}

  // Publishes this call's statistics; while the previous snapshot still waits
  // for the reader, the call is merged into it so that nothing is lost.
  void publish(const StatisticsSnapshot& call) noexcept {
    const StatisticsSnapshot merged = merge(pending_, call);
    pending_ = writer_.publish_single_or_merged(call, merged);
  }

  // A copy of the last published snapshot (all-zero before the first).
  const StatisticsSnapshot& pending() const noexcept { return pending_; }

 private:
  common::TripleBufferWriter<StatisticsSnapshot> writer_;
  StatisticsSnapshot pending_{};
};

// A new statistics buffer: the publisher for the session, the reader for the
// metric callback.
std::pair<StatisticsPublisher, StatisticsReader> make_statistics_channel();

}  // namespace telemetry
