/*
 * Folds the statistics of successive calls into one snapshot and builds the channel that carries
 * snapshots from the publisher to the reader.
 */
#include "telemetry/statistics.h"

#include <algorithm>

namespace telemetry {

StatisticsSnapshot merge(const StatisticsSnapshot& older, const StatisticsSnapshot& newer) noexcept {
  // A field not reassigned below counts as latest, so a new sum must be added here or its older
  // part is lost.
  StatisticsSnapshot m = newer;  // every "latest" field
  m.process_calls = older.process_calls + newer.process_calls;
  m.input_clipping_samples = older.input_clipping_samples + newer.input_clipping_samples;
  m.output_clipping_samples = older.output_clipping_samples + newer.output_clipping_samples;
  m.signal_power = older.signal_power + newer.signal_power;
  m.noise_power = older.noise_power + newer.noise_power;
  m.process_duration_sum_ns = older.process_duration_sum_ns + newer.process_duration_sum_ns;
  // Calls of 3 ms and 5 ms merge to a sum of 8 ms and a maximum of 5 ms.
  m.process_duration_max_ns = std::max(older.process_duration_max_ns, newer.process_duration_max_ns);
  m.realtime_violations = older.realtime_violations + newer.realtime_violations;
  return m;
}

std::pair<StatisticsPublisher, StatisticsReader> make_statistics_channel() {
  auto [writer, reader] = common::make_triple_buffer(StatisticsSnapshot{});
  return {StatisticsPublisher(std::move(writer)), std::move(reader)};
}

}  // namespace telemetry
