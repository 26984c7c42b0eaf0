#pragma once
// The settings of a session's OTLP/HTTP metric exporter, read from the
// environment when the session is created, on the creating thread (getenv on
// the telemetry thread would race with setenv elsewhere in the process).
//
//   endpoint     OTEL_EXPORTER_OTLP_METRICS_ENDPOINT unchanged, else
//                OTEL_EXPORTER_OTLP_ENDPOINT + "/v1/metrics" ("v1/metrics" after
//                a trailing "/"), else http://localhost:4318/v1/metrics; only an
//                absolute http or https URL with a host is usable, anything else
//                falls through to the next rule
//   time-out     OTEL_EXPORTER_OTLP_METRICS_TIMEOUT, then OTEL_EXPORTER_OTLP_TIMEOUT:
//                the first that is an unsigned decimal (optional "+", 64 bits) in
//                ms; else 10 s. 0 is a zero budget: every export fails at once
//   headers      OTEL_EXPORTER_OTLP_METRICS_HEADERS, else OTEL_EXPORTER_OTLP_HEADERS:
//                "k=v,..." with percent-decoded values; bad entries are skipped
//   compression  OTEL_EXPORTER_OTLP_METRICS_COMPRESSION, else OTEL_EXPORTER_OTLP_COMPRESSION:
//                any value at all means no exporter (no compression is available)
//   temporality  OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE: cumulative, delta
//                or lowmemory in any case; it changes nothing (the export stays
//                cumulative); another value means no exporter
//   proxies      http_proxy/HTTP_PROXY or https_proxy/HTTPS_PROXY (by the endpoint's
//                scheme), then all_proxy/ALL_PROXY; no_proxy/NO_PROXY
// A value that is not valid UTF-8 counts as unset. Header values may be
// credentials: nothing here or in the exporter ever logs or shows them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/version.h"

namespace telemetry {

// Why an exporter cannot be built from the settings; the session then runs
// without metrics and nothing is reported.
enum class ExporterSettingsError : std::uint8_t {
  InvalidTemporality,      // "Invalid value '{}'. Expected: cumulative, delta, or lowmemory"
  CompressionUnavailable,  // "gzip" or "zstd"
  UnsupportedCompression,  // any other value, the empty one included
};

struct HttpHeader {
  std::string name;
  std::string value;
};

inline constexpr char kDefaultMetricsEndpoint[] = "http://localhost:4318/v1/metrics";
inline constexpr std::uint64_t kDefaultExportTimeoutMs = 10'000;
inline constexpr char kExporterUserAgent[] = "zel-otlp-exporter/" ZEL_LIBRARY_VERSION;

struct ExporterSettings {
  std::optional<ExporterSettingsError> error;  // set: no exporter
  std::string endpoint = kDefaultMetricsEndpoint;
  std::uint64_t timeout_ms = kDefaultExportTimeoutMs;
  // User-Agent first (ours, or the configured one in its place), then the
  // configured headers in their order; one entry per name.
  std::vector<HttpHeader> headers;
  std::string proxy;     // empty: no proxy
  std::string no_proxy;  // hosts that bypass the proxy
  // Trust anchors replacing the system's (PEM). Never read from the
  // environment: only tests set it, through the metrics factory.
  std::string roots_pem;
};

using EnvReader = std::function<std::optional<std::string>(const char* name)>;

// Reads every setting through `env` (the process environment by default).
ExporterSettings read_exporter_settings(const EnvReader& env);
ExporterSettings read_exporter_settings();

// The pieces, exposed for their tests.

// `text` when it is an absolute http or https URL with a host.
std::optional<std::string> usable_endpoint(std::string_view text);

// The header list "k1=v1,k2=v2": split at ",", then at the first "=", key and
// value trimmed of white space, the value percent-decoded. Entries without
// "=", with a malformed escape, decoding to invalid UTF-8 or to a control
// character, or with an invalid header name are skipped; so are
// Content-Type, Content-Length and Transfer-Encoding, which would break the
// request. A later entry replaces an earlier one of the same name.
std::vector<HttpHeader> parse_header_list(std::string_view text);

}  // namespace telemetry
