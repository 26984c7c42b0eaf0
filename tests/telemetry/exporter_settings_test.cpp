// The exporter settings from the environment: every variable, its precedence
// and what a bad value does, in one table; and that a session reads them on
// the thread that creates it.

#include "telemetry/exporter_settings.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <map>

#include "session_support.h"
#include "telemetry/otlp_http_exporter.h"

namespace telemetry {
namespace {

using Env = std::map<std::string, std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Expected headers take the agent text from the exporter's own constant, so a new version of that
// text needs no edit in the table.
const std::string kUa = kExporterUserAgent;
// The byte 0xFF occurs in no valid UTF-8 text, while the rest is a well-formed http URL with host
// and port. The encoding alone can therefore be what makes the reader pass over this value.
const std::string kNotUtf8 = "http://127.0.0.1:9/\xFF";

// One table row: the variables that are set and the full result expected from them. The defaults
// after env describe an empty environment, so a row spells out just what differs. Rows are filled
// by position: to reach a later field, every field before it must be given, which is why many rows
// carry a bare {} in third place. A new field belongs at the end, or the existing rows shift.
struct Case {
  const char* name;
  Env env;
  // A {} here is an empty optional, meaning no error is expected, not a zero-valued error.
  std::optional<ExporterSettingsError> error = std::nullopt;
  std::string endpoint = "http://localhost:4318/v1/metrics";
  // Unsigned and 64 bits wide because one row expects 18446744073709551615 to be kept exactly; one
  // more than that no longer fits and gives 10'000.
  std::uint64_t timeout_ms = 10'000;
  // Compared in order. User-Agent stays first even when the user configures it, and the configured
  // entries follow in list order.
  Headers headers = {{"User-Agent", kUa}};
  std::string proxy = "";
  std::string no_proxy = "";
};

// Most settings have a metrics variable and a base one, and the metrics one is asked first. The
// two endpoints differ in more than rank: the metrics value is used as it stands, while the base
// value gets /v1/metrics appended.
const char* const kEndpoint = "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT";
const char* const kBase = "OTEL_EXPORTER_OTLP_ENDPOINT";
const char* const kTimeout = "OTEL_EXPORTER_OTLP_METRICS_TIMEOUT";
const char* const kBaseTimeout = "OTEL_EXPORTER_OTLP_TIMEOUT";
const char* const kHeaders = "OTEL_EXPORTER_OTLP_METRICS_HEADERS";
const char* const kBaseHeaders = "OTEL_EXPORTER_OTLP_HEADERS";
const char* const kCompression = "OTEL_EXPORTER_OTLP_METRICS_COMPRESSION";
const char* const kBaseCompression = "OTEL_EXPORTER_OTLP_COMPRESSION";
const char* const kTemporality = "OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE";

// Bad values are not treated alike. An unusable endpoint or time-out falls through to the next
// variable and then the default, and a bad header entry is dropped alone. A bad compression or
// temporality is an error, even when empty; bytes that are not UTF-8 count as unset there.
std::vector<Case> cases() {
  const auto E = ExporterSettingsError::InvalidTemporality;
  const auto unavailable = ExporterSettingsError::CompressionUnavailable;
  const auto unsupported = ExporterSettingsError::UnsupportedCompression;
  // Header entries are split at the first '=' and decoded afterwards: "k=a=b%09c" gives k the
  // value "a=b", a tab and "c". Names match without regard to case, and the first spelling and
  // place survive with the last value, so "k=1,K=2" yields k: 2. Escapes that decode to a line
  // break, a NUL or broken UTF-8 drop their entry: %C3%28 goes, %C3%A9 stays.
  return {
      {"nothing set: the defaults", {}},
      // Endpoint: the metrics variable unchanged, then the base plus the path, then the default.
      {"metrics endpoint unchanged",
       {{kEndpoint, "https://collector.test:4443/custom?x=1"}},
       {},
       "https://collector.test:4443/custom?x=1"},
      {"metrics endpoint wins over the base",
       {{kEndpoint, "http://a.test/m"}, {kBase, "http://b.test"}},
       {},
       "http://a.test/m"},
      {"base endpoint gets the path", {{kBase, "http://b.test:4318"}}, {}, "http://b.test:4318/v1/metrics"},
      {"base with a trailing slash: no double slash",
       {{kBase, "http://b.test:4318/otlp/"}},
       {},
       "http://b.test:4318/otlp/v1/metrics"},
      {"metrics endpoint empty falls through",
       {{kEndpoint, ""}, {kBase, "http://b.test"}},
       {},
       "http://b.test/v1/metrics"},
      {"metrics endpoint not a uri falls through",
       {{kEndpoint, "not a uri"}, {kBase, "http://b.test"}},
       {},
       "http://b.test/v1/metrics"},
      {"metrics endpoint ftp falls through",
       {{kEndpoint, "ftp://a.test/m"}, {kBase, "http://b.test"}},
       {},
       "http://b.test/v1/metrics"},
      {"metrics endpoint not UTF-8 counts as unset",
       {{kEndpoint, kNotUtf8}, {kBase, "http://b.test"}},
       {},
       "http://b.test/v1/metrics"},
      {"metrics endpoint without host falls through", {{kEndpoint, "http://"}}, {}},
      {"base endpoint unusable: the default", {{kBase, "file:///tmp/x"}}},
      {"base endpoint empty: the default", {{kBase, ""}}},
      {"base endpoint with a space: the default", {{kBase, "http://b.test/a b"}}},
      // Time-out in ms: the first valid of the two variables, else 10 s.
      {"timeout +2500", {{kBaseTimeout, "+2500"}}, {}, kDefaultMetricsEndpoint, 2500},
      {"timeout 0 is a zero budget", {{kTimeout, "0"}}, {}, kDefaultMetricsEndpoint, 0},
      {"metrics timeout wins", {{kTimeout, "700"}, {kBaseTimeout, "2500"}}, {}, kDefaultMetricsEndpoint, 700},
      {"timeout -1: the next variable",
       {{kTimeout, "-1"}, {kBaseTimeout, "2500"}},
       {},
       kDefaultMetricsEndpoint,
       2500},
      {"timeout 1.5: default", {{kTimeout, "1.5"}}, {}, kDefaultMetricsEndpoint, 10'000},
      {"timeout with spaces: default", {{kBaseTimeout, " 25"}}, {}, kDefaultMetricsEndpoint, 10'000},
      {"timeout 2^64 overflows: default",
       {{kTimeout, "18446744073709551616"}},
       {},
       kDefaultMetricsEndpoint,
       10'000},
      {"timeout 2^64-1 kept",
       {{kTimeout, "18446744073709551615"}},
       {},
       kDefaultMetricsEndpoint,
       18446744073709551615ull},
      {"timeout empty: default", {{kTimeout, ""}}, {}, kDefaultMetricsEndpoint, 10'000},
      // Headers.
      {"headers trimmed and decoded",
       {{kHeaders, " api-key = secret%20value ,x-tenant=a%2Cb"}},
       {},
       kDefaultMetricsEndpoint,
       10'000,
       {{"User-Agent", kUa}, {"api-key", "secret value"}, {"x-tenant", "a,b"}}},
      {"metrics headers win over the base list",
       {{kHeaders, "a=1"}, {kBaseHeaders, "b=2"}},
       {},
       kDefaultMetricsEndpoint,
       10'000,
       {{"User-Agent", kUa}, {"a", "1"}}},
      {"base headers when the metrics list is not UTF-8",
       {{kHeaders, "a=\xFF"}, {kBaseHeaders, "b=2"}},
       {},
       kDefaultMetricsEndpoint,
       10'000,
       {{"User-Agent", kUa}, {"b", "2"}}},
      {"a configured User-Agent replaces ours",
       {{kHeaders, "user-agent=mine/1.0,k=v"}},
       {},
       kDefaultMetricsEndpoint,
       10'000,
       {{"User-Agent", "mine/1.0"}, {"k", "v"}}},
      {"bad entries skipped",
       {{kHeaders,
         "noequals,bad(key)=1,k1=%ZZ,k2=%4,=v,bad key=v,k3=%0D%0AInjected: 1,k4=a%0Ab,k5=%00,k6=%C3%28,"
         "Content-Type=text/plain,content-length=9,Transfer-Encoding=chunked,ok=%C3%A9,empty="}},
       {},
       kDefaultMetricsEndpoint,
       10'000,
       {{"User-Agent", kUa}, {"ok", "\xC3\xA9"}, {"empty", ""}}},
      {"a later entry replaces an earlier one",
       {{kHeaders, "k=1,K=2"}},
       {},
       kDefaultMetricsEndpoint,
       10'000,
       {{"User-Agent", kUa}, {"k", "2"}}},
      {"value keeps its inner = and tab",
       {{kHeaders, "k=a=b%09c"}},
       {},
       kDefaultMetricsEndpoint,
       10'000,
       {{"User-Agent", kUa}, {"k", "a=b\tc"}}},
      // Compression: none is available, so any value means no exporter.
      {"gzip", {{kBaseCompression, "gzip"}}, unavailable},
      {"zstd for metrics", {{kCompression, "zstd"}}, unavailable},
      {"none", {{kCompression, "none"}}, unsupported},
      {"empty compression", {{kBaseCompression, ""}}, unsupported},
      {"GZIP is not gzip", {{kCompression, "GZIP"}}, unsupported},
      {"compression not UTF-8 counts as unset", {{kCompression, "\xFF"}}},
      {"metrics compression not UTF-8: the base one",
       {{kCompression, "\xFF"}, {kBaseCompression, "gzip"}},
       unavailable},
      // Temporality: validated only.
      {"Delta accepted", {{kTemporality, "Delta"}}},
      {"CUMULATIVE accepted", {{kTemporality, "CUMULATIVE"}}},
      {"lowmemory accepted", {{kTemporality, "lowmemory"}}},
      {"sometimes refused", {{kTemporality, "sometimes"}}, E},
      {"empty temporality refused", {{kTemporality, ""}}, E},
      {"temporality not UTF-8 counts as unset", {{kTemporality, "\xFF"}}},
      // Proxies, chosen by the endpoint's scheme.
      {"http proxy for an http endpoint",
       {{"http_proxy", "http://127.0.0.1:3128"},
        {"https_proxy", "http://127.0.0.1:3129"},
        {"no_proxy", "a.test"}},
       {},
       kDefaultMetricsEndpoint,
       10'000,
       {{"User-Agent", kUa}},
       "http://127.0.0.1:3128",
       "a.test"},
      {"https proxy for an https endpoint",
       {{kEndpoint, "https://c.test/m"},
        {"http_proxy", "http://127.0.0.1:3128"},
        {"HTTPS_PROXY", "http://127.0.0.1:3129"}},
       {},
       "https://c.test/m",
       10'000,
       {{"User-Agent", kUa}},
       "http://127.0.0.1:3129"},
      {"all_proxy otherwise; NO_PROXY",
       {{"ALL_PROXY", "socks5://127.0.0.1:1080"}, {"NO_PROXY", "*"}},
       {},
       kDefaultMetricsEndpoint,
       10'000,
       {{"User-Agent", kUa}},
       "socks5://127.0.0.1:1080",
       "*"},
  };
}

TEST(ExporterSettings, EveryVariableItsPrecedenceAndBadValues) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // The row's map stands in for the process environment. The optional keeps "unset" apart from
    // "set to nothing", which matters for compression: unset is fine, an empty string is
    // UnsupportedCompression.
    const ExporterSettings s = read_exporter_settings([&](const char* name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    // Error rows go through all the checks below as well: with gzip refused, the endpoint,
    // time-out and headers must still hold their defaults.
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.endpoint, c.endpoint);
    EXPECT_EQ(s.timeout_ms, c.timeout_ms);
    Headers headers;
    // Flattened to plain pairs so that one comparison covers names, values, count and order.
    for (const HttpHeader& h : s.headers) headers.emplace_back(h.name, h.value);
    EXPECT_EQ(headers, c.headers);
    EXPECT_EQ(s.proxy, c.proxy);
    EXPECT_EQ(s.no_proxy, c.no_proxy);
    EXPECT_TRUE(s.roots_pem.empty());  // never from the environment
  }
}

// The protocol and resource variables are not read; the proxy variables,
// the endpoint and the rest are, from the process environment.
TEST(ExporterSettings, ReadsTheProcessEnvironment) {
  test::ScopedEnv endpoint(kEndpoint, "http://127.0.0.1:1/v1/metrics");
  // The exporter speaks HTTP, so a reader that honoured this value would have a conflict to
  // report; the missing error below shows it is ignored.
  test::ScopedEnv protocol("OTEL_EXPORTER_OTLP_PROTOCOL", "grpc");
  test::ScopedEnv resource("OTEL_RESOURCE_ATTRIBUTES", "a=b");
  test::ScopedEnv timeout(kBaseTimeout, "1234");
  // Without an argument the reader looks the names up in the real environment.
  const ExporterSettings s = read_exporter_settings();
  EXPECT_FALSE(s.error.has_value());
  EXPECT_EQ(s.endpoint, "http://127.0.0.1:1/v1/metrics");
  EXPECT_EQ(s.timeout_ms, 1234u);
}

// The settings travel with the session from its creation: a change of the
// environment before its task runs on the telemetry thread changes nothing.
TEST(ExporterSettings, ReadOnTheCreatingThread) {
  auto log = std::make_shared<test::MetricsLog>();
  test::ScopedMetrics metrics(log);
  // Held in optionals so that each variable can be changed or dropped in mid-test, before the
  // scope ends.
  std::optional<test::ScopedEnv> endpoint(std::in_place, kEndpoint, "http://127.0.0.1:7/at-creation");
  std::optional<test::ScopedEnv> headers(std::in_place, kHeaders, "k=v");
  // Hold the telemetry thread so the task cannot run before the change below.
  std::atomic<bool> release{false};
  // The handler spins on a local captured by reference. Nothing between here and the store below
  // may leave the test early, an ASSERT included, or the handler would go on reading a dead
  // variable.
  asio::post(SharedTelemetryExecutor::global().executor->io(), [&] {
    while (!release.load()) std::this_thread::yield();
  });
  // Creation has to return while the telemetry thread is held, so it cannot wait for the session's
  // task there.
  std::optional<TelemetrySession> s(test::create(test::metrics_config("creating-thread")));
  endpoint.emplace(kEndpoint, "http://127.0.0.1:7/later");
  headers.reset();
  release.store(true);
  // The settings reach the log from the telemetry thread, so the log is read after the creation
  // has been counted.
  ASSERT_TRUE(test::eventually([&] { return log->created() == 1; }));
  const std::optional<ExporterSettings> got = log->last_settings();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->endpoint, "http://127.0.0.1:7/at-creation");
  // User-Agent plus k. Had the headers been read after the reset above, just one would be left;
  // the ASSERT also guards the index below.
  ASSERT_EQ(got->headers.size(), 2u);
  EXPECT_EQ(got->headers[1].name, "k");
  s.reset();
}

// A setting that fails the construction leaves the session without metrics,
// silently; publishing on the audio side goes on working.
TEST(ExporterSettings, BadSettingMeansNoMetrics) {
  test::ScopedEnv interval("ZEL_TELEMETRY_INTERVAL", "0");
  // One value for each error: gzip is CompressionUnavailable, "sometimes" is InvalidTemporality
  // and "none" is UnsupportedCompression.
  for (const auto& [name, value] : {std::pair{kBaseCompression, "gzip"}, std::pair{kTemporality, "sometimes"},
                                    std::pair{kCompression, "none"}}) {
    SCOPED_TRACE(name);
    test::ScopedEnv bad(name, value);
    // Starts as true, so the check for false passes only if the factory ran and got a null result.
    std::atomic<bool> built{true};
    std::atomic<bool> asked{false};
    test::ScopedMetrics metrics([&](asio::io_context& io, const MetricsIdentity& id, StatisticsReader reader,
                                    ExporterSettings settings) {
      std::unique_ptr<SessionMetrics> m = make_user_metrics(io, id, std::move(reader), std::move(settings));
      built.store(m != nullptr);
      // Stored after built: once the test sees asked, built already holds its final value.
      asked.store(true);
      return m;
    });
    TelemetrySession s = test::create(test::metrics_config("bad"));
    // The factory runs apart from create(), so its result has to be waited for.
    ASSERT_TRUE(test::eventually([&] { return asked.load(); }));
    EXPECT_FALSE(built.load());
    // The lifecycle works without metrics behind it: ending the session still turns processing
    // off.
    s.lifecycle()->terminate_session();
    EXPECT_FALSE(s.processing_allowed());
  }
}

// A refused exporter says why, and the user metrics pass its reason on; the
// same settings without their error build both.
TEST(ExporterSettings, ABadSettingIsTheExportersReason) {
  // Never run: the test is about construction alone, so nothing is sent and no collector is
  // needed. Declared first, it outlives the exporters built on it.
  asio::io_context io;
  const MetricsIdentity id{"reason", "0.25.1-c", "model"};
  for (const ExporterSettingsError error :
       {ExporterSettingsError::InvalidTemporality, ExporterSettingsError::CompressionUnavailable,
        ExporterSettingsError::UnsupportedCompression}) {
    SCOPED_TRACE(static_cast<int>(error));
    ExporterSettings settings;
    // A usable endpoint, so that the error set next is the sole ground for refusal.
    settings.endpoint = "http://127.0.0.1:9/v1/metrics";
    settings.error = error;
    const auto exporter = OtlpHttpExporter::create(io, settings);
    ASSERT_FALSE(exporter.ok());
    EXPECT_EQ(exporter.error(), ExporterError::BadSettings);
    // Each call takes the reader of a new channel, whose other half is gone when the statement
    // ends; building the metrics needs no live writer.
    const auto metrics = UserMetrics::create(io, id, make_statistics_channel().second, settings);
    ASSERT_FALSE(metrics.ok());
    EXPECT_EQ(metrics.error(), ExporterError::BadSettings);

    // Only the error is cleared and the endpoint stays, so the success below pins the refusal on
    // the error.
    settings.error.reset();
    EXPECT_TRUE(OtlpHttpExporter::create(io, settings).ok());
    EXPECT_TRUE(UserMetrics::create(io, id, make_statistics_channel().second, settings).ok());
  }
}

}  // namespace
}  // namespace telemetry
