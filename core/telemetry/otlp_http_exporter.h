#pragma once
// OTLP/HTTP export of encoded metric requests, on the telemetry thread's Asio
// loop through libcurl's multi-socket interface.
//
// libcurl tells us which descriptors to watch and when its next time-out is
// due; Asio waits on those descriptors (never owning or closing them: libcurl
// opens and closes its own sockets) and on one steady_timer, and every
// curl_multi_socket_action call runs from an Asio handler. Nothing blocks the
// loop: a slow collector delays no other session. Host names resolve on
// libcurl's threaded resolver; a request that ends while its lookup is still
// running (time-out, cancel, destruction) leaves the lookup to finish on its
// own thread (net/client_config.h), so a hung resolver holds no handler.
//
// The exporters on one loop share one multi handle: one pool of connections
// (at most a few idle ones kept for reuse) and one wake-up socket pair, so the
// descriptors the process holds do not grow with the number of sessions. A
// request in flight has a connection to itself, or a stream of a shared one
// over HTTP/2; the last exporter of the loop to go closes the pool.
//
// The requests in flight are bounded as well (kMaxExportsInFlight, and
// kMaxExportsInFlightPerEndpoint to one endpoint, so that a collector that
// never answers leaves room for the others). A request sent while no slot is
// free waits, in the order the requests fell due, holding nothing but its
// body (which its session keeps anyway): no handle, no socket, no entry into
// the exit gate. Its time-out counts from the send: a request still waiting
// when it runs out fails like one that took too long, and one that starts
// late gets only what is left. The
// time-out of a request that starts after the program's end was announced
// (net/exit_gate.h) is cut to what is left of the end's bound. A request is a POST of the body with
// Content-Type "application/x-protobuf", the configured headers (User-Agent among them) and an empty
// "Expect:"; it succeeds on a 2xx answer, whose body is read and discarded. Only http and https are spoken
// and no redirect is followed (a 3xx fails). The time-out bounds the whole request; a zero time-out fails it
// at once.
//
// Everything, destruction included, happens on the thread that runs `io`.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "telemetry/asio_fwd.h"
#include "telemetry/exporter_settings.h"

namespace telemetry {

// The requests in flight at once on one loop, whatever their endpoints. With
// a connection each (HTTP/1.1), they and the idle connections bound the
// sockets the exports hold.
inline constexpr std::size_t kMaxExportsInFlight = 16;
// The requests in flight at once to one endpoint: a collector that accepts
// and never answers holds at most these, and the other endpoints keep the
// rest.
inline constexpr std::size_t kMaxExportsInFlightPerEndpoint = 8;
// The idle connections kept for reuse.
inline constexpr long kMaxIdleConnections = 8;

// Why no exporter was built. The session then runs without metrics and
// nothing is reported.
enum class ExporterError : std::uint8_t {
  BadSettings,      // the settings carry an error (ExporterSettings::error says which)
  CurlUnavailable,  // libcurl's global initialisation failed
  CurlSetupFailed,  // no multi handle, or one of its options or headers refused
  OutOfResources,   // memory or descriptors ran out
};

class OtlpHttpExporter {
 public:
  using Done = std::function<void(bool success)>;

  // An exporter for `settings` on the loop of `io`, or why none could be built.
  static common::Result<std::unique_ptr<OtlpHttpExporter>, ExporterError> create(asio::io_context& io,
                                                                                 ExporterSettings settings);

  // Abandons a request in flight (its connection is closed) and closes every
  // connection.
  ~OtlpHttpExporter();
  OtlpHttpExporter(const OtlpHttpExporter&) = delete;
  OtlpHttpExporter& operator=(const OtlpHttpExporter&) = delete;

  // Sends one request, at once or when a slot is free; `done` runs later
  // from a handler of the loop, never inside this call. One request at a
  // time: a second send while one waits or is in flight fails at once.
  void send(std::shared_ptr<const std::string> body, Done done);

  // Drops the request at once, waiting or in flight (its connection is
  // closed); its `done` never runs.
  void cancel();

  bool busy() const;

  struct Impl;

 private:
  explicit OtlpHttpExporter(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace telemetry
