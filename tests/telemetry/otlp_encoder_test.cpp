// The hand-written OTLP encoder against an independent decoder: each request
// is decoded by protoc with otlp_metrics.proto (written from the protocol's
// field numbers) and compared, as text, with what the metric callback must
// have recorded from the snapshots. protoc re-encoding the decoded text must
// give our bytes back: no stray or unknown field, canonical order.

#include "telemetry/otlp_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "documented_instruments.h"
#include "otlp_support.h"
#include "telemetry/instruments.h"

namespace telemetry {
namespace {

// Feeds hand-made snapshots through record_snapshot() into a MetricsState, encodes the state, and
// checks the bytes by way of protoc. call() is the base snapshot and the other builders change a
// few of its fields; cases() pairs each list of snapshots with the points that must come out, and
// expected_text() turns those points into the text protoc should print. The numbers in call() and
// full_points() are written out separately, so a change to one needs a matching change to the
// other. Two further tests check the instrument table and attribute values that protoc has to
// escape.
constexpr std::uint64_t kStart = 1'700'000'000'000'000'000ull;
// One minute and 123 ns after kStart. At this size a double moves in steps of 256, so a time that
// passed through a double would lose its last digits and fail the comparison.
constexpr std::uint64_t kTime = 1'700'000'060'000'000'123ull;

// protoc's text form of a request with the given points ("as_int: 5" or
// "as_double: 20", by metric name; metrics in documentation order).
std::string expected_text(const MetricsIdentity& id,
                          const std::vector<std::pair<std::string, std::string>>& points) {
  // The result must equal protoc's output byte for byte: two spaces per level, one field a line,
  // in the order protoc prints them.
  std::string t;
  const auto line = [&](int depth, const std::string& s) { t += std::string(2 * depth, ' ') + s + "\n"; };
  // The value is pasted in unescaped, while protoc escapes quotes, backslashes, newlines and
  // non-ASCII bytes. Identities passed to expected_text() must therefore hold none of these.
  const auto attribute = [&](int depth, const std::string& key, const std::string& value) {
    line(depth, "attributes {");
    line(depth + 1, "key: \"" + key + "\"");
    line(depth + 1, "value {");
    line(depth + 2, "string_value: \"" + value + "\"");
    line(depth + 1, "}");
    line(depth, "}");
  };
  line(0, "resource_metrics {");
  line(1, "resource {");
  attribute(2, "service.name", "zel-sdk");
  line(1, "}");
  // Without points only the resource is expected; even an empty scope_metrics block would be a
  // mismatch.
  if (!points.empty()) {
    line(1, "scope_metrics {");
    line(2, "scope {");
    line(3, "name: \"zel_usage\"");
    line(2, "}");
    // The outer loop follows the documented table, so the order of the points does not matter, and
    // a point whose name is not in the table leaves no text.
    for (const otlp_test::Documented& d : otlp_test::kDocumented) {
      for (const auto& [name, value] : points) {
        if (name != d.name) continue;
        line(2, "metrics {");
        line(3, std::string("name: \"") + d.name + "\"");
        line(3, std::string("description: \"") + d.description + "\"");
        if (*d.unit != '\0') line(3, std::string("unit: \"") + d.unit + "\"");
        line(3, std::string(d.kind) + " {");
        line(4, "data_points {");
        line(5, "start_time_unix_nano: " + std::to_string(kStart));
        line(5, "time_unix_nano: " + std::to_string(kTime));
        line(5, value);
        attribute(5, "session.id", id.session_id);
        attribute(5, "sdk.version", id.sdk_version);
        attribute(5, "model.id", id.model_id);
        line(4, "}");
        // Only sums carry these two fields; a gauge block closes right after its data point.
        if (std::string(d.kind) == "sum") {
          line(4, "aggregation_temporality: AGGREGATION_TEMPORALITY_CUMULATIVE");
          line(4, "is_monotonic: true");
        }
        line(3, "}");
        line(2, "}");
      }
    }
    line(1, "}");
  }
  line(0, "}");
  return t;
}

// The values give exact results: 3,000,000 ns over 3 calls is an average of 1,000,000 ns, 10 *
// log10(100 / 1) is an SNR of 20 dB, and 0.75 has an exact float form.
StatisticsSnapshot call(std::uint64_t input_clipping = 0) {
  StatisticsSnapshot d;
  d.process_calls = 3;
  d.process_duration_sum_ns = 3'000'000;
  d.process_duration_max_ns = 1'500'000;
  d.realtime_violations = 1;
  d.processed_ms = 1230;
  d.speech_duration_ms = 40;
  d.sample_rate = 48000;
  d.frame_size = 480;
  d.output_delay = 480;
  d.enhancement_level = 0.75f;
  d.input_clipping_samples = input_clipping;
  d.output_clipping_samples = 1;
  d.signal_power = 100.0;
  d.noise_power = 1.0;
  return d;
}

using Points = std::vector<std::pair<std::string, std::string>>;

// The three parameters are the counters, whose sums differ between the cases; the other points
// stay the same when call() is recorded twice. They are passed as text so that they can be
// compared with protoc's output directly.
Points full_points(const std::string& input_clipping, const std::string& output_clipping,
                   const std::string& violations) {
  return {{"usage.processed", "as_int: 1230"},
          {"audio.sample_rate", "as_int: 48000"},
          {"audio.channels", "as_int: 1"},
          {"audio.frame_size", "as_int: 480"},
          {"processor.enhancement_level", "as_double: 0.75"},
          {"processor.bypass", "as_int: 0"},
          {"processor.vad_created", "as_int: 0"},
          {"experimental.processor.realtime_violations", "as_int: " + violations},
          {"experimental.processor.process_duration_avg", "as_double: 1000000"},
          {"experimental.processor.process_duration_max", "as_int: 1500000"},
          {"experimental.vad.speech_duration", "as_int: 40"},
          {"experimental.audio.input_clipping_samples", "as_int: " + input_clipping},
          {"experimental.audio.output_clipping_samples", "as_int: " + output_clipping},
          {"experimental.audio.snr", "as_double: 20"},
          {"processor.output_delay", "as_int: 480"}};
}

StatisticsSnapshot bypassed() {
  StatisticsSnapshot d = call();
  // One call with a duration sum of 0 gives an average of 0, which is still expected as a point,
  // while a maximum of 0 is expected to leave no point.
  d.process_calls = 1;
  d.process_duration_sum_ns = 0;
  d.process_duration_max_ns = 0;
  d.bypass = true;
  d.vad_created = true;
  d.enhancement_level = 0.0f;
  d.noise_power = 0.0;  // no gated hop: no SNR
  return d;
}

// The duration sum stays at 3,000,000 ns from call(), so an average would mean dividing by zero
// calls; both the average and the peak must be absent instead.
StatisticsSnapshot without_calls() {
  StatisticsSnapshot d = call();
  d.process_calls = 0;
  d.process_duration_max_ns = 0;
  return d;
}

StatisticsSnapshot huge() {
  // Recorded after call(7), this takes the input clipping sum to 7 + (2^64 - 1), which would wrap
  // round to 6 in 64 bits. The expected point is the largest signed value, 9223372036854775807.
  StatisticsSnapshot d = call(std::numeric_limits<std::uint64_t>::max());
  d.processed_ms = std::numeric_limits<std::uint64_t>::max();
  d.sample_rate = std::uint64_t{1} << 63;                    // one above the largest signed value
  d.signal_power = std::numeric_limits<double>::infinity();  // an infinite SNR is dropped
  return d;
}

struct Case {
  const char* name;
  std::vector<StatisticsSnapshot> snapshots;  // recorded one after the other
  MetricsIdentity identity;
  // The points after the last snapshot, not one set for each snapshot.
  Points points;
};

std::vector<Case> cases() {
  const MetricsIdentity id{"session-1", "0.25.1-py", "model-7"};
  // Input clipping is 0 here and still expected as a point: a counter at zero is exported, unlike
  // a missing SNR or peak.
  Points bypass_points = full_points("0", "1", "1");
  std::erase_if(bypass_points, [](const auto& p) {
    return p.first == "experimental.audio.snr" || p.first == "experimental.processor.process_duration_max";
  });
  for (auto& [name, value] : bypass_points) {
    if (name == "processor.bypass" || name == "processor.vad_created") value = "as_int: 1";
    if (name == "processor.enhancement_level") value = "as_double: 0";
    if (name == "experimental.processor.process_duration_avg") value = "as_double: 0";
  }
  Points no_calls = full_points("0", "1", "1");
  std::erase_if(no_calls, [](const auto& p) {
    return p.first == "experimental.processor.process_duration_avg" ||
           p.first == "experimental.processor.process_duration_max";
  });
  // The infinite SNR of the second snapshot is dropped: the gauge keeps the first one's 20 dB.
  Points saturated = full_points("9223372036854775807", "2", "2");
  // These two are not sums but take the last snapshot's value: 2^64 - 1 and 2^63 both come out as
  // 2^63 - 1.
  for (auto& [name, value] : saturated) {
    if (name == "usage.processed" || name == "audio.sample_rate") value = "as_int: 9223372036854775807";
  }
  return {
      {"no snapshot: the resource alone", {}, id, {}},
      {"one snapshot: every instrument", {call(2)}, id, full_points("2", "1", "1")},
      {"counters add up: 2 then 5", {call(2), call(3)}, id, full_points("5", "2", "2")},
      {"bypass, no gated hop, no peak", {bypassed()}, id, bypass_points},
      {"no call in the snapshot: no average", {without_calls()}, id, no_calls},
      {"values beyond the signed range saturate", {call(7), huge()}, id, saturated},
      {"an empty session id is kept",
       {call(2)},
       MetricsIdentity{"", "0.25.1-c", ""},
       full_points("2", "1", "1")},
  };
}

TEST(OtlpEncoder, ProtocDecodesWhatTheCallbackRecorded) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh state, since counters add up over the snapshots recorded into one.
    MetricsState state;
    for (const StatisticsSnapshot& s : c.snapshots) record_snapshot(s, state);
    const OtlpMetricsEncoder encoder(c.identity);
    std::string body;
    encoder.encode(state, kStart, kTime, body);

    EXPECT_EQ(otlp_test::protoc_decode(body), expected_text(c.identity, c.points));
    // protoc writes the same bytes from the decoded text: nothing stray, canonical order.
    const std::string reencoded = otlp_test::run_protoc(std::string("--encode=") + otlp_test::kRequestType,
                                                        otlp_test::protoc_decode(body));
    EXPECT_EQ(reencoded, body);
    // Read without the schema: a single top-level field, resource_metrics.
    const otlp_test::Node raw = otlp_test::parse_text(otlp_test::run_protoc("--decode_raw", body));
    // This has to stop the test on failure, because the next check reads children[0].
    ASSERT_EQ(raw.children.size(), 1u);
    EXPECT_EQ(raw.children[0].name, "1");
  }
}

TEST(OtlpEncoder, DescriptionsUnitsAndKindsAreTheDocumentedOnes) {
  // Checked first because the loop indexes both tables up to kInstrumentCount. Entry i of one is
  // compared with entry i of the other, so their order must agree too.
  ASSERT_EQ(std::size(otlp_test::kDocumented), kInstrumentCount);
  for (std::size_t i = 0; i < kInstrumentCount; ++i) {
    SCOPED_TRACE(otlp_test::kDocumented[i].name);
    EXPECT_EQ(kInstruments[i].name, otlp_test::kDocumented[i].name);
    EXPECT_EQ(kInstruments[i].unit, otlp_test::kDocumented[i].unit);
    EXPECT_EQ(kInstruments[i].description, otlp_test::kDocumented[i].description);
    // Compares two booleans: an integer counter must be documented as a sum, and an instrument of
    // another kind must not be.
    EXPECT_EQ(kInstruments[i].kind == InstrumentKind::IntCounter,
              std::string(otlp_test::kDocumented[i].kind) == "sum");
  }
  // Doubles for the level, the average duration and the SNR; ints otherwise.
  for (const InstrumentId id :
       {InstrumentId::EnhancementLevel, InstrumentId::ProcessDurationAvg, InstrumentId::Snr}) {
    EXPECT_EQ(instrument(id).kind, InstrumentKind::DoubleGauge) << instrument(id).name;
  }
}

TEST(OtlpEncoder, AttributeValuesNeedNoEscapingToSurvive) {
  // Session ids come from callers: quotes, newlines and non-ASCII text pass through as bytes.
  const MetricsIdentity id{"a\"b\nc\xC3\xA9", "0.25.1-c", "m\\1"};
  MetricsState state;
  record_snapshot(call(1), state);
  std::string body;
  OtlpMetricsEncoder(id).encode(state, kStart, kTime, body);
  // decode_request() undoes protoc's escapes through unquote(), so raw bytes are compared: C3 A9
  // is printed as \303\251 and comes back as the same two bytes.
  const otlp_test::Request r = otlp_test::decode_request(body);
  const auto& attributes = r.at("usage.processed").attributes;
  // The order is session.id, sdk.version, model.id, which the indexes 0 and 2 below rely on.
  ASSERT_EQ(attributes.size(), 3u);
  EXPECT_EQ(attributes[0], (std::pair<std::string, std::string>{"session.id", id.session_id}));
  EXPECT_EQ(attributes[2], (std::pair<std::string, std::string>{"model.id", id.model_id}));
}

}  // namespace
}  // namespace telemetry
