/*
 * Serializes the metrics state into one length-prefixed binary message. The constructor
 * pre-encodes the parts that stay fixed, and encode() joins them with the times and values of the
 * recorded points. Each length precedes its payload, so sizes are worked out from the inside
 * outwards before anything is written. The size arithmetic and the put_ helpers must therefore
 * change together: one byte of disagreement makes the enclosing lengths wrong.
 */
#include "telemetry/otlp_encoder.h"

#include <cstring>
#include <limits>
#include <string_view>

namespace telemetry {

namespace {

enum WireType : std::uint8_t { kVarint = 0, kFixed64 = 1, kLength = 2 };

// The field number sits above three bits of wire type: field 7 with kLength gives 7 * 8 + 2 = 58.
// From field 16 on the result would reach 128 and need a two-byte varint, which this does not
// produce.
constexpr std::uint8_t tag(std::uint8_t field, WireType type) {
  return static_cast<std::uint8_t>((field << 3) | type);
}

// Counts the bytes put_varint writes for the same value, seven bits per byte: 127 takes one, 128
// takes two, and zero still takes one.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Size of a length-delimited field (one-byte tag) with a payload of `payload` bytes.
std::size_t length_field_size(std::size_t payload) { return 1 + varint_size(payload) + payload; }

// Low seven bits go first, with the high bit set on every byte but the last: 300 becomes 0xAC
// 0x02.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void put_length_header(std::string& out, std::uint8_t field, std::size_t payload) {
  out.push_back(static_cast<char>(tag(field, kLength)));
  put_varint(out, payload);
}

void put_string(std::string& out, std::uint8_t field, std::string_view s) {
  put_length_header(out, field, s.size());
  out.append(s);
}

void put_fixed64(std::string& out, std::uint8_t field, std::uint64_t v) {
  out.push_back(static_cast<char>(tag(field, kFixed64)));
  char bytes[8];
  // Shifting instead of copying memory gives little-endian bytes whatever the host's byte order.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out.append(bytes, 8);
}

// KeyValue{key, AnyValue{string_value}} as a length-delimited field.
void put_string_attribute(std::string& out, std::uint8_t field, std::string_view key,
                          std::string_view value) {
  // Sizes from the inside out: for the key "model.id" and the value "abc", any_value is 1 + 1 + 3
  // = 5 and key_value is (1 + 1 + 8) + (1 + 1 + 5) = 17.
  const std::size_t any_value = length_field_size(value.size());
  const std::size_t key_value = length_field_size(key.size()) + length_field_size(any_value);
  put_length_header(out, field, key_value);
  put_string(out, 1, key);
  put_length_header(out, 2, any_value);
  put_string(out, 1, value);  // written even when empty: a oneof member
}

std::uint64_t as_int_bits(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Without the clamp, a value of 2^63 or more would be read back as negative.
  return value > kMax ? kMax : value;  // sfixed64: two's complement, little-endian
}

std::uint64_t double_bits(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace

OtlpMetricsEncoder::OtlpMetricsEncoder(const MetricsIdentity& identity) {
  put_string_attribute(attributes_, 7, "session.id", identity.session_id);
  put_string_attribute(attributes_, 7, "sdk.version", identity.sdk_version);
  put_string_attribute(attributes_, 7, "model.id", identity.model_id);

  // Built in its own string because the enclosing header needs its finished length.
  std::string resource_attributes;
  put_string_attribute(resource_attributes, 1, "service.name", "zel-sdk");
  put_length_header(resource_, 1, resource_attributes.size());
  resource_ += resource_attributes;

  const std::string_view scope_name = "zel_usage";
  // The nine-byte name makes an 11-byte field, so this header carries 11 and scope_ ends up 13
  // bytes long.
  put_length_header(scope_, 1, length_field_size(scope_name.size()));
  put_string(scope_, 1, scope_name);

  for (std::size_t i = 0; i < kInstrumentCount; ++i) {
    std::string& head = metric_heads_[i];
    put_string(head, 1, kInstruments[i].name);
    put_string(head, 2, kInstruments[i].description);
    if (!kInstruments[i].unit.empty()) put_string(head, 3, kInstruments[i].unit);
  }
}

void OtlpMetricsEncoder::encode(const MetricsState& state, std::uint64_t start_time_unix_nano,
                                std::uint64_t time_unix_nano, std::string& out) const {
  // Sizes first (every nested message is length-prefixed), then one pass of writing.
  const std::size_t data_point = 3 * 9 + attributes_.size();  // two times, one value, attributes
  // The 9 in data_point is one tag byte plus eight value bytes, the same for doubles and integers,
  // so all data points of a request share one size.
  const std::size_t gauge = length_field_size(data_point);
  const std::size_t sum = length_field_size(data_point) + 2 + 2;  // temporality, monotonic

  // Kept for the writing pass, which needs each metric's length again for its header; entries of
  // unrecorded instruments stay zero and are not used.
  std::array<std::size_t, kInstrumentCount> metric_sizes{};
  std::size_t metrics = 0;
  for (std::size_t i = 0; i < kInstrumentCount; ++i) {
    if (!state.points()[i].recorded) continue;
    const bool is_sum = kInstruments[i].kind == InstrumentKind::IntCounter;
    metric_sizes[i] = metric_heads_[i].size() + length_field_size(is_sum ? sum : gauge);
    metrics += length_field_size(metric_sizes[i]);
  }
  // A recorded metric adds at least its own header, so a zero total means that nothing was
  // recorded.
  const bool any = metrics != 0;
  const std::size_t scope_metrics = scope_.size() + metrics;
  const std::size_t resource_metrics = resource_.size() + (any ? length_field_size(scope_metrics) : 0);

  out.clear();
  // This is the exact length of the finished message, so the appends below do not have to grow the
  // buffer.
  out.reserve(length_field_size(resource_metrics));
  put_length_header(out, 1, resource_metrics);
  out += resource_;
  if (!any) return;
  put_length_header(out, 2, scope_metrics);
  out += scope_;
  for (std::size_t i = 0; i < kInstrumentCount; ++i) {
    const MetricsState::Point& p = state.points()[i];
    if (!p.recorded) continue;
    const InstrumentKind kind = kInstruments[i].kind;
    const bool is_sum = kind == InstrumentKind::IntCounter;
    put_length_header(out, 2, metric_sizes[i]);
    out += metric_heads_[i];
    // The field number, the length and the two trailing Sum fields all hang on is_sum; the kind
    // must be judged here as in the sizing loop.
    put_length_header(out, is_sum ? 7 : 5, is_sum ? sum : gauge);
    put_length_header(out, 1, data_point);
    put_fixed64(out, 2, start_time_unix_nano);
    put_fixed64(out, 3, time_unix_nano);
    if (kind == InstrumentKind::DoubleGauge) {
      put_fixed64(out, 4, double_bits(p.as_double));
    } else {
      put_fixed64(out, 6, as_int_bits(p.as_u64));
    }
    out += attributes_;
    if (is_sum) {
      // These two fields are the 2 + 2 bytes added to sum above; they follow the data point to
      // keep field-number order.
      out.push_back(static_cast<char>(tag(2, kVarint)));
      out.push_back(2);  // AGGREGATION_TEMPORALITY_CUMULATIVE
      out.push_back(static_cast<char>(tag(3, kVarint)));
      out.push_back(1);  // is_monotonic
    }
  }
}

}  // namespace telemetry
