/*
 * Collects what an HTTP metrics exporter needs from environment variables: endpoint, timeout,
 * headers and proxy, plus an error for settings it cannot honour. A metrics-specific variable is
 * consulted before its general counterpart, and values that are not valid UTF-8 count as unset.
 * Bad endpoints, timeouts and header entries are skipped, whereas bad temporality or compression
 * is recorded as an error while reading continues. The endpoint must be settled before the proxy,
 * because its scheme selects the proxy variables.
 */
#include "telemetry/exporter_settings.h"

#include <curl/curl.h>

#include <memory>

#include "common/ascii.h"
#include "common/env.h"
#include "common/utf8.h"

namespace telemetry {

namespace {

using common::equals_ignoring_case;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters.
bool is_token(std::string_view s) {
  // An entry such as "=x" has an empty name, which the loop alone would accept.
  if (s.empty()) return false;
  for (const char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A header value: visible characters, spaces and tabs; never CR, LF, NUL or
// another control character, which would end or split the header line.
bool is_header_value(std::string_view s) {
  for (const char c : s) {
    // As unsigned, bytes from 0x80 up pass, so UTF-8 text is allowed; a signed char would be
    // negative and look like a control character.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes, refusing the whole value on a truncated or non-hex escape or when the
// decoded bytes are not UTF-8. "%2C" gives 2 * 16 + 12 = 44, a comma. A '+' stays as it is.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_digit(s[i + 1]);
    const int lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own increment steps past the '%'.
    i += 2;
  }
  if (!common::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Headers libcurl must write itself for the request to stay well formed.
bool is_framing_header(std::string_view name) {
  return equals_ignoring_case(name, "Content-Type") || equals_ignoring_case(name, "Content-Length") ||
         equals_ignoring_case(name, "Transfer-Encoding");
}

// Keeps names unique regardless of case. A repeated name replaces the value but keeps the position
// and spelling of the first one.
void put_header(std::vector<HttpHeader>& headers, std::string name, std::string value) {
  for (HttpHeader& h : headers) {
    if (equals_ignoring_case(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back(HttpHeader{std::move(name), std::move(value)});
}

// An environment value that is set and valid UTF-8.
std::optional<std::string> utf8_env(const EnvReader& env, const char* name) {
  return common::if_utf8(env(name));
}

std::string proxy_for(const EnvReader& env, const std::string& endpoint) {
  const bool https = equals_ignoring_case(endpoint.substr(0, 8), "https://");
  const char* names[] = {https ? "https_proxy" : "http_proxy", https ? "HTTPS_PROXY" : "HTTP_PROXY",
                         "all_proxy", "ALL_PROXY"};
  // Lowercase comes before uppercase, and the scheme's own variable before the catch-all. An empty
  // value is passed over, so it does not hide the next name.
  for (const char* name : names) {
    std::optional<std::string> value = utf8_env(env, name);
    if (value && !value->empty()) return *value;
  }
  return {};
}

}  // namespace

// Returns the text unchanged if libcurl parses it as an http or https URL with a host, otherwise
// nothing.
std::optional<std::string> usable_endpoint(std::string_view text) {
  const std::string url(text);
  // c_str() below would cut the URL at an embedded NUL, so a different URL would be checked than
  // the one returned.
  if (url.size() != text.size() || url.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  bool usable = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
  // The short-circuit matters: scheme and host are read only if both lookups succeeded.
  usable = usable && (equals_ignoring_case(scheme, "http") || equals_ignoring_case(scheme, "https")) &&
           host[0] != '\0';
  // These strings are separate allocations that the handle's cleanup does not free; a null is
  // accepted.
  curl_free(scheme);
  curl_free(host);
  if (!usable) return std::nullopt;
  return url;
}

// Parses "name=value" entries separated by commas and drops bad ones individually, so
// "a=1,bad,b=2" yields a and b. The split comes before decoding, so a comma inside a value must be
// written as %2C. Only the first '=' separates, so later ones belong to the value.
std::vector<HttpHeader> parse_header_list(std::string_view text) {
  std::vector<HttpHeader> headers;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    const std::size_t eq = entry.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view name = trim(entry.substr(0, eq));
      std::optional<std::string> value = percent_decode(trim(entry.substr(eq + 1)));
      // The value is checked after decoding, so a line break written as %0D%0A is caught as well.
      if (value && is_token(name) && is_header_value(*value) && !is_framing_header(name)) {
        put_header(headers, std::string(name), std::move(*value));
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return headers;
}

ExporterSettings read_exporter_settings(const EnvReader& env) {
  ExporterSettings s;

  if (std::optional<std::string> t = utf8_env(env, "OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE")) {
    if (!equals_ignoring_case(*t, "cumulative") && !equals_ignoring_case(*t, "delta") &&
        !equals_ignoring_case(*t, "lowmemory")) {
      s.error = ExporterSettingsError::InvalidTemporality;
    }
  }

  std::optional<std::string> endpoint;
  if (std::optional<std::string> e = utf8_env(env, "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT")) {
    endpoint = usable_endpoint(*e);
  }
  if (!endpoint) {
    if (std::optional<std::string> base = utf8_env(env, "OTEL_EXPORTER_OTLP_ENDPOINT")) {
      endpoint =
          usable_endpoint(*base + (!base->empty() && base->back() == '/' ? "v1/metrics" : "/v1/metrics"));
    }
  }
  if (endpoint) s.endpoint = std::move(*endpoint);

  std::optional<std::string> compression = utf8_env(env, "OTEL_EXPORTER_OTLP_METRICS_COMPRESSION");
  if (!compression) compression = utf8_env(env, "OTEL_EXPORTER_OTLP_COMPRESSION");
  // An earlier temporality error is kept, since there is room for one error only.
  if (compression && !s.error) {
    s.error = *compression == "gzip" || *compression == "zstd"
                  ? ExporterSettingsError::CompressionUnavailable
                  : ExporterSettingsError::UnsupportedCompression;
  }

  // A value that does not parse moves on to the next name; if neither parses, timeout_ms keeps its
  // initial value.
  for (const char* name : {"OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT"}) {
    std::optional<std::string> t = utf8_env(env, name);
    std::optional<std::uint64_t> ms;
    if (t) ms = common::parse_u64(*t);
    if (ms) {
      s.timeout_ms = *ms;
      break;
    }
  }

  // Goes in first so that a User-Agent from the environment replaces its value instead of adding a
  // second header.
  s.headers.push_back(HttpHeader{"User-Agent", kExporterUserAgent});
  std::optional<std::string> list = utf8_env(env, "OTEL_EXPORTER_OTLP_METRICS_HEADERS");
  // The two lists are not merged: once the specific one is set, even to an empty text, the general
  // one is ignored.
  if (!list) list = utf8_env(env, "OTEL_EXPORTER_OTLP_HEADERS");
  if (list) {
    for (HttpHeader& h : parse_header_list(*list))
      put_header(s.headers, std::move(h.name), std::move(h.value));
  }

  s.proxy = proxy_for(env, s.endpoint);
  std::optional<std::string> no_proxy = utf8_env(env, "no_proxy");
  // Unlike the proxy variables, an empty no_proxy counts as set and hides NO_PROXY.
  if (!no_proxy) no_proxy = utf8_env(env, "NO_PROXY");
  if (no_proxy) s.no_proxy = std::move(*no_proxy);
  return s;
}

ExporterSettings read_exporter_settings() { return read_exporter_settings(common::read_env); }

}  // namespace telemetry
