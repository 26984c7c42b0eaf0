// The exporter over HTTPS uses the shared TLS client configuration: a local
// HTTPS collector with the test PKI is refused with the system's roots,
// accepted with the test CA (given through the factory, never through a
// user-visible setting), refused for a wrong host name and for a server that
// speaks nothing newer than TLS 1.1.

#include <gtest/gtest.h>

#include "otlp_support.h"
#include "session_support.h"
#include "telemetry/updater.h"

namespace telemetry {
namespace {

struct Case {
  const char* name;
  const char* cert;
  bool tls1_1;
  bool trust_test_ca;
  const char* host;
  bool accepted;
};

const Case kCases[] = {
    {"test CA trusted", "server", false, true, "127.0.0.1", true},
    {"by host name", "server", false, true, "localhost", true},
    {"the system's roots only", "server", false, false, "127.0.0.1", false},
    {"wrong host name", "wrong_name", false, true, "127.0.0.1", false},
    {"expired", "expired", false, true, "127.0.0.1", false},
    {"TLS 1.1 only", "server", true, true, "127.0.0.1", false},
};

TEST(ExportTls, OnlyAVerifiedModernCollectorGetsTheMetrics) {
  const std::string ca = otlp_test::read_file(test_support::fixtures_dir("test_pki") + "/ca.pem");
  ASSERT_FALSE(ca.empty());
  test::ScopedEnv interval("ZEL_TELEMETRY_INTERVAL", "0");
  test::ScopedEnv timeout("OTEL_EXPORTER_OTLP_TIMEOUT", "10000");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    otlp_test::Collector::Options o;
    o.tls_cert = c.cert;
    o.tls1_1 = c.tls1_1;
    std::string error;
    auto collector = otlp_test::Collector::start(o, &error);
    ASSERT_TRUE(collector) << error;
    collector->set_https(true);
    test::ScopedEnv endpoint("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT",
                             collector->url("/v1/metrics", c.host).c_str());
    std::atomic<bool> built{false};
    test::ScopedMetrics metrics([&](asio::io_context& io, const MetricsIdentity& id, StatisticsReader reader,
                                    ExporterSettings settings) {
      if (c.trust_test_ca) settings.roots_pem = ca;
      std::unique_ptr<SessionMetrics> m = make_user_metrics(io, id, std::move(reader), std::move(settings));
      built.store(m != nullptr);
      return m;
    });
    {
      TelemetrySession s = test::create(test::metrics_config("tls"));
      TelemetryUpdater u = TelemetryUpdater::begin(s);
      u.otel->process_calls = 1;
      u.otel->sample_rate = 48000;
      std::move(u).finish(s);
    }  // the only live session: its end waits for the final export
    EXPECT_TRUE(built.load());
    const auto requests = collector->requests();
    if (c.accepted) {
      ASSERT_FALSE(requests.empty());  // the flush at least
      const otlp_test::Request last = otlp_test::decode_request(requests.back().body);
      EXPECT_EQ(std::stoll(last.at("audio.sample_rate").value), 48000);
    } else {
      EXPECT_TRUE(requests.empty());
    }
  }
}

}  // namespace
}  // namespace telemetry
