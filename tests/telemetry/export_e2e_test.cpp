// Whole exports through zel.h: processors with metrics on (by the
// environment and by a ZelOtelConfig) send their metrics to a collector on
// 127.0.0.1, which stores every request; protoc decodes the bodies.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "capi_support.h"
#include "documented_instruments.h"
#include "otlp_support.h"

namespace {

using otlp_test::Collector;
using otlp_test::Processor;
using otlp_test::ScopedEnv;

struct Exported {
  otlp_test::Received request;
  otlp_test::Request decoded;
  std::string session_id;  // empty for a request without metrics
};

std::vector<Exported> exported(const Collector& collector) {
  std::vector<Exported> out;
  for (otlp_test::Received& r : collector.requests()) {
    Exported e{r, otlp_test::decode_request(r.body), {}};
    if (!e.decoded.order.empty()) {
      const auto& attributes = e.decoded.at(e.decoded.order[0]).attributes;
      if (!attributes.empty()) e.session_id = attributes[0].second;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<const Exported*> of_session(const std::vector<Exported>& all, const std::string& id) {
  std::vector<const Exported*> out;
  for (const Exported& e : all) {
    if (e.session_id == id) out.push_back(&e);
  }
  return out;
}

std::int64_t as_int(const otlp_test::Metric& m) { return std::stoll(m.value); }

// Everything every request must carry, whatever its session.
void check_envelope(const Exported& e) {
  const otlp_test::Received& r = e.request;
  EXPECT_EQ(r.path, "/v1/metrics");
  EXPECT_EQ(r.header("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(r.count("Content-Type"), 1u);
  EXPECT_EQ(r.header("User-Agent"), "zel-otlp-exporter/0.25.1");
  EXPECT_EQ(r.header("x-api-key"), "s3cr t");
  EXPECT_EQ(r.header("x-tenant"), "t1");
  EXPECT_EQ(r.header("Expect"), "<absent>");
  EXPECT_EQ(r.header("x-bad"), "<absent>");
  EXPECT_EQ(r.header("Injected"), "<absent>");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  const otlp_test::Request& d = e.decoded;
  EXPECT_EQ(d.resource_metrics, 1u);
  EXPECT_EQ(d.resource, (std::vector<std::pair<std::string, std::string>>{{"service.name", "zel-sdk"}}));
  if (d.order.empty()) {
    EXPECT_TRUE(d.scopes.empty());  // an empty collection: the resource alone
    return;
  }
  EXPECT_EQ(d.scopes, std::vector<std::string>{"zel_usage"});
  // Names, units, descriptions and kinds as documented, in creation order.
  std::vector<std::string> documented_order;
  for (const otlp_test::Documented& doc : otlp_test::kDocumented) {
    if (!d.has(doc.name)) continue;
    documented_order.push_back(doc.name);
    const otlp_test::Metric& m = d.at(doc.name);
    EXPECT_EQ(m.description, doc.description) << doc.name;
    EXPECT_EQ(m.unit, doc.unit) << doc.name;
    EXPECT_EQ(m.kind, doc.kind) << doc.name;
    EXPECT_EQ(m.data_points, 1u) << doc.name;
    if (m.kind == "sum") {
      EXPECT_EQ(m.temporality, "AGGREGATION_TEMPORALITY_CUMULATIVE") << doc.name;
      EXPECT_TRUE(m.monotonic) << doc.name;
    }
    ASSERT_EQ(m.attributes.size(), 3u) << doc.name;
    EXPECT_EQ(m.attributes[0].first, "session.id");
    EXPECT_EQ(m.attributes[0].second, e.session_id);
    EXPECT_EQ(m.attributes[1], (std::pair<std::string, std::string>{"sdk.version", "0.25.1-c"}));
    EXPECT_EQ(m.attributes[2], (std::pair<std::string, std::string>{"model.id", "pt-48k"}));
    EXPECT_LE(m.start, m.time) << doc.name;
  }
  EXPECT_EQ(d.order, documented_order);
  const bool doubles[] = {d.at("processor.enhancement_level").is_double,
                          !d.at("processor.output_delay").is_double, !d.at("usage.processed").is_double};
  for (const bool ok : doubles) EXPECT_TRUE(ok);
}

TEST(MetricExport, ProcessorsReportToACollector) {
  std::string error;
  const auto collector = Collector::start({}, &error);
  ASSERT_TRUE(collector) << error;
  ScopedEnv interval("ZEL_TELEMETRY_INTERVAL", "0");  // no start delay
  ScopedEnv base("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:" + std::to_string(collector->port()));
  ScopedEnv metrics_endpoint("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", std::nullopt);
  // Framing headers and values that decode to CR/LF are dropped, never sent.
  ScopedEnv headers("OTEL_EXPORTER_OTLP_HEADERS",
                    " x-api-key = s3cr%20t , x-tenant=t1,content-type=text/plain,x-bad=a%0D%0AInjected: 1");
  ScopedEnv timeout("OTEL_EXPORTER_OTLP_TIMEOUT", "20000");

  std::mt19937 rng(7);
  constexpr int kBlocks = 30;
  std::uint64_t a_output_clipping = 0;
  std::size_t a_delay = 0;
  {
    std::optional<Processor> a;  // metrics from ZEL_SDK_OTEL_ENABLE, default period, generated id
    {
      ScopedEnv enable("ZEL_SDK_OTEL_ENABLE", "1");
      a.emplace(nullptr);
    }
    const ZelOtelConfig b_config{true, "e2e-b", 150};
    Processor b(&b_config);
    const ZelOtelConfig c_config{true, nullptr, 0};  // another generated id
    Processor c(&c_config);
    a->set(ZelProcessorParameter_EnhancementLevel, 0.75f);
    b.set(ZelProcessorParameter_Bypass, 1.0f);
    a_delay = a->delay();
    for (int i = 0; i < kBlocks; ++i) {
      std::vector<float> x = otlp_test::clipping_block(rng);
      std::vector<float> y = x;
      ASSERT_EQ(a->process(x), ZelErrorCode_Success);
      a_output_clipping += otlp_test::clipping_in(x);
      ASSERT_EQ(b.process(y), ZelErrorCode_Success);
    }
    std::vector<float> one = otlp_test::clipping_block(rng);
    ASSERT_EQ(c.process(one), ZelErrorCode_Success);
    // b exports every 150 ms: let a few periodic exports carry its snapshot.
    ASSERT_TRUE(otlp_test::eventually([&] {
      std::size_t n = 0;
      for (const auto& r : collector->requests()) n += r.body.find("e2e-b") != std::string::npos ? 1 : 0;
      return n >= 3;
    }));
    a.reset();
    b.destroy();
    // c's destruction is the last session end: it returns once every final
    // export has been answered, so the collector holds them all already.
  }
  const std::vector<Exported> all = exported(*collector);
  for (const Exported& e : all) check_envelope(e);

  std::set<std::string> ids;
  for (const Exported& e : all) {
    if (!e.session_id.empty()) ids.insert(e.session_id);
  }
  ASSERT_EQ(ids.size(), 3u) << "two generated ids and e2e-b";
  ASSERT_EQ(ids.count("e2e-b"), 1u);
  ids.erase("e2e-b");
  const std::string a_id = *ids.begin();
  const std::string c_id = *ids.rbegin();
  // Which generated id is a's: the session that processed kBlocks blocks (c processed one).
  const auto final_of = [&](const std::string& id) { return of_session(all, id).back()->decoded; };
  const std::string processed = "usage.processed";
  const std::string a_final_id = as_int(final_of(a_id).at(processed)) == kBlocks * 10 ? a_id : c_id;
  const std::string c_final_id = a_final_id == a_id ? c_id : a_id;
  EXPECT_EQ(a_final_id.size(), 36u);  // generated: UUID text
  EXPECT_EQ(c_final_id.size(), 36u);

  const otlp_test::Request fa = final_of(a_final_id);
  EXPECT_EQ(as_int(fa.at("usage.processed")), kBlocks * 10);
  EXPECT_EQ(as_int(fa.at("audio.sample_rate")), 48000);
  EXPECT_EQ(as_int(fa.at("audio.frame_size")), 480);
  EXPECT_EQ(as_int(fa.at("audio.channels")), 1);
  EXPECT_EQ(as_int(fa.at("processor.output_delay")), static_cast<std::int64_t>(a_delay));
  EXPECT_EQ(fa.at("processor.enhancement_level").value, "0.75");
  EXPECT_EQ(as_int(fa.at("processor.bypass")), 0);
  EXPECT_EQ(as_int(fa.at("processor.vad_created")), 0);
  // The energy detector's speech time; its value belongs to the processor's tests.
  EXPECT_TRUE(fa.has("experimental.vad.speech_duration"));
  EXPECT_EQ(as_int(fa.at("experimental.audio.input_clipping_samples")),
            static_cast<std::int64_t>(kBlocks * otlp_test::kClippingPerBlock));
  EXPECT_EQ(as_int(fa.at("experimental.audio.output_clipping_samples")),
            static_cast<std::int64_t>(a_output_clipping));
  EXPECT_GT(a_output_clipping, 0u);
  // The calls' durations: an average above 0 and at most the peak of the same calls. A violation
  // is a call longer than its 10 ms block: at most one a call, and at least one when the peak is.
  const double average = std::stod(fa.at("experimental.processor.process_duration_avg").value);
  const std::int64_t peak = as_int(fa.at("experimental.processor.process_duration_max"));
  const std::int64_t violations = as_int(fa.at("experimental.processor.realtime_violations"));
  EXPECT_GT(average, 0.0);
  EXPECT_LE(average, static_cast<double>(peak));
  EXPECT_LE(violations, kBlocks);
  if (peak > 10'000'000) {
    EXPECT_GE(violations, 1);
  }

  const otlp_test::Request fc = final_of(c_final_id);
  EXPECT_EQ(as_int(fc.at("usage.processed")), 10);
  EXPECT_EQ(fc.at("processor.enhancement_level").value, "1");  // the model's default level

  // b: bypass as set; periodic exports whose counters never decrease and
  // whose collection times advance from one fixed start.
  const auto b_exports = of_session(all, "e2e-b");
  ASSERT_GE(b_exports.size(), 3u);
  const otlp_test::Request& fb = b_exports.back()->decoded;
  EXPECT_EQ(as_int(fb.at("processor.bypass")), 1);
  EXPECT_EQ(as_int(fb.at("processor.output_delay")), static_cast<std::int64_t>(a_delay));
  std::map<std::string, std::int64_t> last;
  std::uint64_t last_time = 0;
  const std::string* last_body = nullptr;
  const std::uint64_t start = fb.at("audio.sample_rate").start;
  for (const Exported* e : b_exports) {
    for (const auto& [name, m] : e->decoded.metrics) {
      EXPECT_EQ(m.start, start) << name;
      if (m.kind != "sum") continue;
      EXPECT_GE(as_int(m), last[name]) << name;
      last[name] = as_int(m);
    }
    // A collection time repeats only when the flush sends a batch again whose
    // earlier transfer was abandoned after the collector had stored it.
    const std::uint64_t t = e->decoded.at("audio.sample_rate").time;
    if (t == last_time) {
      EXPECT_EQ(e->request.body, *last_body);
    } else {
      EXPECT_GT(t, last_time);
    }
    last_time = t;
    last_body = &e->request.body;
  }
}

// The proxy variables are read when the processor is created and applied:
// the request goes to the proxy (our collector) with the absolute target.
TEST(MetricExport, ThroughAnHttpProxy) {
  std::string error;
  const auto proxy = Collector::start({}, &error);
  ASSERT_TRUE(proxy) << error;
  ScopedEnv interval("ZEL_TELEMETRY_INTERVAL", "0");
  ScopedEnv endpoint("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://metrics.invalid:4318/v1/metrics");
  ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:" + std::to_string(proxy->port()));
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  {
    const ZelOtelConfig config{true, "proxied", 0};
    Processor p(&config);
  }
  const auto requests = proxy->requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) EXPECT_EQ(r.path, "http://metrics.invalid:4318/v1/metrics");
}

// A time-out of 0 is a zero budget: every export fails at once and nothing
// is sent, so the session still ends. The largest time-out saturates instead
// of wrapping into something libcurl refuses: the exports succeed.
TEST(MetricExport, TimeoutExtremes) {
  std::string error;
  const auto collector = Collector::start({}, &error);
  ASSERT_TRUE(collector) << error;
  ScopedEnv interval("ZEL_TELEMETRY_INTERVAL", "0");
  ScopedEnv endpoint("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", collector->url());
  {
    ScopedEnv timeout("OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", "0");
    const ZelOtelConfig config{true, "zero-budget", 20};
    Processor p(&config);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a few periods of failing at once
  }
  EXPECT_EQ(collector->count(), 0u);
  {
    ScopedEnv timeout("OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", "18446744073709551615");
    const ZelOtelConfig config{true, "unbounded", 0};
    Processor p(&config);
  }
  EXPECT_GE(collector->count(), 1u);
}

}  // namespace
