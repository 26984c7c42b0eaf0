#pragma once
// The OTLP metrics request, written by hand in the Protocol Buffers binary
// format (no protobuf library is linked).
//
// One ExportMetricsServiceRequest with one ResourceMetrics: the resource has
// the single attribute service.name = "zel-sdk"; when any instrument has been
// recorded, one ScopeMetrics of the scope "zel_usage" follows with one metric
// per recorded instrument, in creation order, each with one data point that
// carries the session's three attributes. Gauges are Gauge messages, counters
// monotonic cumulative Sums.
//
// Field numbers written (all below 16, so every tag is one byte):
//   ExportMetricsServiceRequest  resource_metrics 1
//   ResourceMetrics              resource 1, scope_metrics 2
//   Resource                     attributes 1
//   KeyValue                     key 1, value 2 (AnyValue)
//   AnyValue                     string_value 1
//   ScopeMetrics                 scope 1, metrics 2
//   InstrumentationScope         name 1
//   Metric                       name 1, description 2, unit 3, gauge 5 | sum 7
//   Gauge                        data_points 1
//   Sum                          data_points 1, aggregation_temporality 2
//                                (2 = cumulative), is_monotonic 3
//   NumberDataPoint              start_time_unix_nano 2 and time_unix_nano 3
//                                (fixed64), as_double 4 (double) | as_int 6
//                                (sfixed64, saturated at the largest signed
//                                value), attributes 7
// Fields are written in field-number order, as protobuf's own serializer does.

#include <array>
#include <cstdint>
#include <string>

#include "telemetry/instruments.h"
#include "telemetry/metrics_identity.h"

namespace telemetry {

class OtlpMetricsEncoder {
 public:
  // Encodes once what never changes in a session: its attributes, the
  // resource, the scope and every metric's name, description and unit.
  explicit OtlpMetricsEncoder(const MetricsIdentity& identity);

  // Writes the request for `state` into `out` (replacing its contents).
  // Times are Unix-epoch nanoseconds.
  void encode(const MetricsState& state, std::uint64_t start_time_unix_nano, std::uint64_t time_unix_nano,
              std::string& out) const;

 private:
  std::string attributes_;  // the data points' attribute fields (field 7 each)
  std::string resource_;    // ResourceMetrics.resource field, complete
  std::string scope_;       // ScopeMetrics.scope field, complete
  std::array<std::string, kInstrumentCount> metric_heads_;  // name, description, unit fields
};

}  // namespace telemetry
