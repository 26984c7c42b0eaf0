// Cost of a metric export on the telemetry thread.
//
// Pairs to compare within one run (the counter request_bytes is the size of
// the request):
//   CollectAndEncode vs CopyRequestBytes: taking one statistics snapshot,
//   recording it and encoding the whole request, against a plain copy of the
//   same request bytes;
//   ExportToLocalCollector vs CopyRequestBytes, and vs CurlEasyPost: a whole
//   export (collection, encoding, the POST over libcurl's multi-socket
//   interface on an Asio loop, the answer) to a minimal HTTP server on
//   127.0.0.1, against the copy and against a blocking libcurl POST of the
//   same bytes to the same server.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/instruments.h"
#include "telemetry/otlp_encoder.h"
#include "telemetry/statistics.h"
#include "telemetry/user_metrics.h"

namespace {

using telemetry::StatisticsSnapshot;

// Measures what one metrics export costs, from a published statistics record to an answered HTTP
// request, next to a memory copy and a blocking POST of a reference request. A single fixed call
// record feeds the cases, either through the statistics channel or straight into a metrics state
// that is then encoded. The two network cases each start their own loopback server and reuse one
// client object across iterations. Setup, including the server start, stays outside the timed
// loops.
StatisticsSnapshot call_record() {
  StatisticsSnapshot d;
  d.process_calls = 1;
  d.process_duration_sum_ns = 120'000;
  d.process_duration_max_ns = 120'000;
  d.processed_ms = 10;
  d.sample_rate = 48000;
  d.frame_size = 480;
  d.output_delay = 480;
  d.enhancement_level = 1.0f;
  d.input_clipping_samples = 3;
  d.signal_power = 100.0;
  d.noise_power = 1.0;
  return d;
}

// Shared by the encoders and the exporter, so identity fields add the same bytes to each request.
const telemetry::MetricsIdentity kIdentity{"0b6c3f8e-9a51-4d1e-8f2a-3c4d5e6f7a8b", "0.25.1-c", "dfn-48k-v3"};

// Builds a request from a fresh state holding one record. The copy and the blocking POST use it as
// their payload, and the export case takes its reported size from it.
std::string reference_request() {
  telemetry::MetricsState state;
  telemetry::record_snapshot(call_record(), state);
  std::string out;
  telemetry::OtlpMetricsEncoder(kIdentity).encode(state, 1'700'000'000'000'000'000ull,
                                                  1'700'000'060'000'000'000ull, out);
  return out;
}

void CollectAndEncode(benchmark::State& state) {
  auto [publisher, reader] = telemetry::make_statistics_channel();
  // The state outlives the loop, so each iteration records into what the earlier ones left.
  telemetry::MetricsState metrics;
  const telemetry::OtlpMetricsEncoder encoder(kIdentity);
  const StatisticsSnapshot call = call_record();
  std::string out;
  std::uint64_t t = 1'700'000'000'000'000'000ull;
  for (auto _ : state) {
    publisher.publish(call);  // the audio side's part, a few ns
    // read_new gives null when there is nothing new; publishing just before on the same thread
    // supplies the record.
    if (const StatisticsSnapshot* s = reader.read_new()) telemetry::record_snapshot(*s, metrics);
    // ++t changes one encoded value per iteration, so no two encodings have identical input.
    encoder.encode(metrics, 1'700'000'000'000'000'000ull, ++t, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["request_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(CollectAndEncode);

void CopyRequestBytes(benchmark::State& state) {
  const std::string request = reference_request();
  std::string out;
  // Reserving up front keeps allocation out of the loop, leaving the byte copy as the measured
  // work.
  out.reserve(request.size());
  for (auto _ : state) {
    out.assign(request);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["request_bytes"] = static_cast<double>(request.size());
}
BENCHMARK(CopyRequestBytes);

// A minimal HTTP/1.1 server on 127.0.0.1: every request gets "200 OK" with
// an empty body; connections are kept alive, one thread each.
class LocalServer {
 public:
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
  // back. If a step fails, port_ stays 0 and no thread starts, which callers can test through
  // port().
  LocalServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    // Started after port_ is set. A negative accept result ends the loop, which is how the
    // destructor stops it. The connection threads can be detached because serve is static and uses
    // nothing but its descriptor.
    accepter_ = std::thread([this] {
      for (;;) {
        const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread(serve, c).detach();
      }
    });
  }
  // shutdown comes first because on Linux closing a listening socket does not wake a thread
  // blocked in accept. The joinable test covers a constructor that returned early.
  ~LocalServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    if (accepter_.joinable()) accepter_.join();
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/metrics"; }

 private:
  // Collects bytes until a whole request is buffered, answers it and repeats. With the header end
  // found at 120 and a length of 50, it needs 120 + 4 + 50 = 174 bytes. Surplus bytes stay
  // buffered, and continue checks them before reading again.
  static void serve(int c) {
    std::string buffer;
    char chunk[16384];
    for (;;) {
      const std::size_t end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const std::size_t at = buffer.find("Content-Length:");
        // 15 is the length of "Content-Length:". Requiring at < end ignores a match inside the
        // body, and without the header the body counts as empty.
        if (at != std::string::npos && at < end) length = std::stoul(buffer.substr(at + 15));
        if (buffer.size() >= end + 4 + length) {
          buffer.erase(0, end + 4 + length);
          const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
          // The - 1 leaves out the string's terminating zero byte.
          if (write(c, answer, sizeof answer - 1) < 0) break;
          continue;
        }
      }
      const ssize_t n = read(c, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    close(c);
  }
  int listener_ = -1;
  int port_ = 0;
  std::thread accepter_;
};

// Collection, the transfer and the completion callback are driven from this thread. The server is
// declared first and so destroyed last, after the exporter and the io_context.
void ExportToLocalCollector(benchmark::State& state) {
  LocalServer server;
  asio::io_context io;
  auto [publisher, reader] = telemetry::make_statistics_channel();
  telemetry::ExporterSettings settings;
  settings.endpoint = server.url();
  settings.headers.push_back({"User-Agent", telemetry::kExporterUserAgent});
  auto created = telemetry::UserMetrics::create(io, kIdentity, std::move(reader), settings);
  if (!created || server.port() == 0) {
    state.SkipWithError("no exporter or no server");
    return;
  }
  telemetry::UserMetrics& metrics = **created;
  const StatisticsSnapshot call = call_record();
  for (auto _ : state) {
    publisher.publish(call);
    // The callback holds a reference to this local, which stays valid because the iteration does
    // not end until done is set.
    bool done = false;
    metrics.collect_and_export([&done] { done = true; });
    // An io_context that ran out of work stays stopped, and run_one would then return at once
    // without running handlers; restart clears that state.
    io.restart();
    while (!done) io.run_one();
  }
  state.counters["request_bytes"] = static_cast<double>(reference_request().size());
}
// Wall-clock time is used because much of an iteration is spent waiting for the server's threads,
// which this thread's CPU time would not show.
BENCHMARK(ExportToLocalCollector)->UseRealTime();

// libcurl treats a return value other than the byte count offered as a write error, so the full
// size is reported as consumed.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One easy handle serves all iterations, so libcurl can keep the connection open and later POSTs
// skip the TCP handshake.
void CurlEasyPost(benchmark::State& state) {
  LocalServer server;
  const std::string request = reference_request();
  CURL* easy = curl_easy_init();
  const std::string url = server.url();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-protobuf");
  // A header name with no value removes the header libcurl might add itself. The server sends no
  // interim 100 answer, so an Expect header could make the client wait.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps the pointer without copying, so request must outlive the transfers. The explicit
  // size is needed because the binary body may contain zero bytes.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  for (auto _ : state) {
    if (curl_easy_perform(easy) != CURLE_OK) {
      state.SkipWithError("POST failed");
      // Leaves the loop rather than returning, so the header list and the handle are still freed
      // below.
      break;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  state.counters["request_bytes"] = static_cast<double>(request.size());
}
BENCHMARK(CurlEasyPost)->UseRealTime();

}  // namespace
