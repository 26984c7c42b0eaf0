#include "telemetry/otlp_http_exporter.h"

#include <curl/curl.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <climits>
#include <cstdint>
#include <iterator>
#include <list>
#include <unordered_map>
#include <unordered_set>

#include "net/client_config.h"
#include "net/curl_global.h"
#include "net/exit_gate.h"

namespace telemetry {

namespace {

// libcurl's next time-out may lie far ahead (a huge request time-out); a
// timer that fires early only makes libcurl look again and set a new one.
constexpr long kMaxTimerWaitMs = 3'600'000;

// How often a request in flight looks whether the process has begun to exit.
// libcurl calls the progress function only when the loop drives it, and a
// silent collector drives nothing: the exit would wait its whole bound.
constexpr std::chrono::milliseconds kExitCheckPeriod{50};

// A time-out beyond this (about 35 years) is waited for as this: the
// deadline stays within the steady clock's range.
constexpr std::uint64_t kLongestTimeoutMs = std::uint64_t{1} << 40;

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// A u64 millisecond count as libcurl's long, saturated.
long saturated_ms(std::uint64_t ms) {
  return ms > static_cast<std::uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(ms);
}

}  // namespace

// What every exporter on one loop shares: one multi handle, so one pool of
// connections and one wake-up socket pair for the whole process rather than
// per session, the watches of its sockets, its timers, and the requests
// waiting for a slot. Exporters hold it; the last one to go closes its
// connections. Lives on the loop's thread.
struct ExportClient : std::enable_shared_from_this<ExportClient> {
  // The requests to one endpoint: those in flight and those waiting for a
  // slot, oldest first.
  struct Lane {
    std::size_t in_flight = 0;
    std::list<OtlpHttpExporter::Impl*> waiting;
  };

  // One descriptor libcurl asked us to watch. The stream_descriptor only
  // registers it with Asio's reactor: it is always released, never closed.
  struct Watch {
    Watch(asio::io_context& io, curl_socket_t fd) : descriptor(io, fd) {}
    ~Watch() {
      if (descriptor.is_open()) descriptor.release();
    }
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / _OUT / _INOUT
    bool reading = false;
    bool writing = false;
  };

  explicit ExportClient(asio::io_context& context) : io(context), timer(context), exit_check(context) {}
  ~ExportClient() { close(); }

  // The loop's client, made by the first exporter that asks while none lives.
  static std::shared_ptr<ExportClient> for_loop(asio::io_context& io);

  bool init() {
    multi = curl_multi_init();
    if (multi == nullptr) return false;
    CURLMcode rc = curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &ExportClient::on_socket);
    if (rc == CURLM_OK) rc = curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    if (rc == CURLM_OK) rc = curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &ExportClient::on_timer);
    if (rc == CURLM_OK) rc = curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    if (rc == CURLM_OK) rc = curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    return rc == CURLM_OK;
  }

  void close() {
    if (multi == nullptr) return;
    if (!abandoned) {
      // Closing the cached connections uses OpenSSL: only under a pass.
      const auto call = net::exit_gate::Pass::try_enter();
      if (call) {
        curl_multi_cleanup(multi);
      } else {
        abandon();
      }
    }
    multi = nullptr;  // after an abandon, left to the process exit with its handles
    while (!watches.empty()) forget(watches.begin()->first);
    timer.cancel();
    exit_check.cancel();
  }

  // A request that is due: it starts at once when a slot is free for it,
  // otherwise it waits behind the requests that fell due before it.
  void submit(OtlpHttpExporter::Impl* owner);

  // A waiting request leaves its lane (cancelled, or out of time).
  void withdraw(OtlpHttpExporter::Impl* owner);

  // A request joins the multi handle; false when libcurl refuses it.
  bool add(OtlpHttpExporter::Impl* owner, CURL* easy);

  // Takes a request out (its owner holds a pass); an unfinished transfer
  // cannot leave its connection reusable, so libcurl closes it. Its slot goes
  // to the next waiting request.
  void remove(OtlpHttpExporter::Impl* owner, CURL* easy);

  // Gives the free slots to the waiting requests, oldest first among the
  // lanes below their own bound.
  void start_waiting();

  // Drops a lane that holds nothing any more.
  void prune(const std::string& endpoint) {
    const auto it = lanes.find(endpoint);
    if (it != lanes.end() && it->second.in_flight == 0 && it->second.waiting.empty()) lanes.erase(it);
  }

  // While requests wait or are in flight: once the process has begun to
  // exit, the client lets go of libcurl at once (abandon) instead of waiting
  // for a collector to answer.
  void check_for_exit() {
    if (exit_check_armed) return;
    exit_check_armed = true;
    exit_check.expires_after(kExitCheckPeriod);
    exit_check.async_wait([weak = weak_from_this()](const std::error_code& ec) {
      const std::shared_ptr<ExportClient> self = weak.lock();
      if (!self) return;
      self->exit_check_armed = false;
      if (ec || (self->requests.empty() && self->waiting == 0)) return;
      if (net::exit_gate::exiting()) {
        self->abandon();
      } else {
        self->check_for_exit();
      }
    });
  }

  // The process is exiting and OpenSSL's cleanup is due: libcurl is never
  // called again. Every request in flight fails; the handles and their sockets
  // are left as they are until the process ends.
  void abandon();

  // Drives libcurl for an event of `fd` (or its time-out) and completes the
  // requests that have finished.
  void act(curl_socket_t fd, int events);

  // libcurl is about to close `fd`: take it out of the reactor now, while the
  // number still names this socket (a handler may still hold the Watch).
  void forget(curl_socket_t fd) {
    const auto it = watches.find(fd);
    if (it == watches.end()) return;
    if (it->second->descriptor.is_open()) it->second->descriptor.release();
    watches.erase(it);
  }

  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& w) {
    if ((w->wanted & CURL_POLL_IN) != 0 && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(
          asio::posix::stream_descriptor::wait_read,
          [weak = weak_from_this(), ww = std::weak_ptr<Watch>(w), fd](const std::error_code& ec) {
            on_ready(weak, ww, fd, ec, CURL_CSELECT_IN);
          });
    }
    if ((w->wanted & CURL_POLL_OUT) != 0 && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(
          asio::posix::stream_descriptor::wait_write,
          [weak = weak_from_this(), ww = std::weak_ptr<Watch>(w), fd](const std::error_code& ec) {
            on_ready(weak, ww, fd, ec, CURL_CSELECT_OUT);
          });
    }
  }

  static void on_ready(const std::weak_ptr<ExportClient>& weak, const std::weak_ptr<Watch>& ww,
                       curl_socket_t fd, const std::error_code& ec, int direction) {
    const std::shared_ptr<ExportClient> self = weak.lock();
    const std::shared_ptr<Watch> w = ww.lock();
    if (!self || !w) return;
    (direction == CURL_CSELECT_IN ? w->reading : w->writing) = false;
    if (ec == asio::error::operation_aborted) return;
    const auto it = self->watches.find(fd);
    if (it == self->watches.end() || it->second != w) return;  // forgotten meanwhile
    const int wanted_bit = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    if ((w->wanted & wanted_bit) == 0) return;  // libcurl no longer waits for this direction
    self->act(fd, ec ? CURL_CSELECT_ERR : direction);
    const auto again = self->watches.find(fd);
    if (again != self->watches.end() && again->second == w) self->arm(fd, w);
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<ExportClient*>(userp);
    try {
      if (what == CURL_POLL_REMOVE) {
        self->forget(fd);
        return 0;
      }
      std::shared_ptr<Watch>& w = self->watches[fd];
      if (!w) w = std::make_shared<Watch>(self->io, fd);
      w->wanted = what;
      self->arm(fd, w);
      return 0;
    } catch (...) {
      self->forget(fd);
      return -1;  // libcurl fails the transfer
    }
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<ExportClient*>(userp);
    if (timeout_ms < 0) {
      self->timer.cancel();
      return 0;
    }
    self->timer.expires_after(std::chrono::milliseconds(std::min(timeout_ms, kMaxTimerWaitMs)));
    self->timer.async_wait([weak = self->weak_from_this()](const std::error_code& ec) {
      if (ec) return;
      if (const std::shared_ptr<ExportClient> s = weak.lock()) s->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  asio::io_context& io;
  asio::steady_timer timer;
  asio::steady_timer exit_check;
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  // The exporters with a request in the multi handle.
  std::unordered_set<OtlpHttpExporter::Impl*> requests;
  // By endpoint: the requests in flight and those waiting for a slot.
  std::unordered_map<std::string, Lane> lanes;
  std::size_t waiting = 0;      // in every lane together
  std::uint64_t next_turn = 0;  // the order in which waiting requests fell due
  bool acting = false;          // inside act(): a freed slot is given once it returns
  bool exit_check_armed = false;
  bool abandoned = false;  // the process is exiting: libcurl is never called again
};

namespace {

// The loop's slot for its client: an Asio service, so it lives and dies with
// the loop (a forked child's new loop starts with an empty one). Only the
// loop's thread touches it.
class ExportClientSlot : public asio::execution_context::service {
 public:
  using key_type = ExportClientSlot;
  inline static asio::execution_context::id id;

  explicit ExportClientSlot(asio::execution_context& owner) : asio::execution_context::service(owner) {}

  std::weak_ptr<ExportClient> client;

 private:
  void shutdown() override {}
};

}  // namespace

std::shared_ptr<ExportClient> ExportClient::for_loop(asio::io_context& io) {
  ExportClientSlot& slot = asio::use_service<ExportClientSlot>(static_cast<asio::execution_context&>(io));
  if (std::shared_ptr<ExportClient> existing = slot.client.lock()) return existing;
  auto client = std::make_shared<ExportClient>(io);
  if (!client->init()) return nullptr;
  slot.client = client;
  return client;
}

// One exporter: its settings, its headers and at most one request, waiting
// or in flight.
struct OtlpHttpExporter::Impl : std::enable_shared_from_this<Impl> {
  using Clock = std::chrono::steady_clock;

  Impl(asio::io_context& context, ExporterSettings s)
      : io(context),
        settings(std::move(s)),
        tls(net::build_client_config(settings.roots_pem)),
        wait_timer(context) {}
  ~Impl() { shutdown(); }

  bool init() {
    client = ExportClient::for_loop(io);
    if (!client) return false;
    headers = append(headers, "Content-Type: application/x-protobuf");
    for (const HttpHeader& h : settings.headers) {
      // "Name;" is libcurl's way to send a header with an empty value.
      headers = append(headers, h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    headers = append(headers, "Expect:");  // no 100-continue round trip
    return headers_ok;
  }

  curl_slist* append(curl_slist* list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) {
      headers_ok = false;
      return list;
    }
    return grown;
  }

  void shutdown() {
    if (!client) return;
    if (!client->abandoned) {
      // Taking the request out and closing its connection use OpenSSL: under
      // a pass of its own, or the request's when the exit has begun meanwhile.
      auto call = net::exit_gate::Pass::try_enter();
      if (!call) call = std::move(in_flight);
      if (!call) client->abandon();
      if (!client->abandoned) {
        cancel();
        curl_slist_free_all(headers);
      }
    }
    headers = nullptr;  // after an abandon, left to the process exit like the request's handle
    // The last exporter of the loop closes the shared connections, under a pass of its own.
    client.reset();
  }

  // The request's time-out: the configured one, within what the program's
  // end leaves, if it has been announced. Zero fails the request at once.
  std::uint64_t request_timeout_ms() const {
    std::uint64_t timeout_ms = settings.timeout_ms;
    if (const auto left = net::exit_gate::time_left_before_exit()) {
      timeout_ms = std::min(timeout_ms, static_cast<std::uint64_t>(left->count()));
    }
    return timeout_ms;
  }

  bool busy() const { return easy != nullptr || waiting; }

  void send(std::shared_ptr<const std::string> request, Done on_done) {
    const std::uint64_t timeout_ms = request_timeout_ms();
    if (!client || client->abandoned || busy() || timeout_ms == 0) {
      complete(std::move(on_done), false);
      return;
    }
    // The time-out counts from now, whether the request starts at once or waits for a slot.
    deadline = Clock::now() + std::chrono::milliseconds(std::min(timeout_ms, kLongestTimeoutMs));
    body = std::move(request);
    done = std::move(on_done);
    client->submit(this);
  }

  // The request waits for a slot until its deadline at most.
  void wait_for_slot(std::uint64_t turn) {
    waiting = true;
    wait_turn = turn;
    wait_timer.expires_at(deadline);
    wait_timer.async_wait([weak = weak_from_this(), turn](const std::error_code& ec) {
      const std::shared_ptr<Impl> self = weak.lock();
      if (ec || !self || !self->waiting || self->wait_turn != turn) return;
      self->client->withdraw(self.get());
      self->fail();  // out of time before it could start
    });
  }

  // Called by the client when the request has left its lane.
  void leave_lane() {
    waiting = false;
    wait_timer.cancel();
  }

  // Starts the request (a slot is free for it) with what is left of its
  // time-out; false when it failed instead.
  bool start() {
    std::uint64_t left_ms = 0;
    const auto now = Clock::now();
    if (now < deadline) {
      left_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    }
    if (const auto exit_left = net::exit_gate::time_left_before_exit()) {
      left_ms = std::min(left_ms, static_cast<std::uint64_t>(exit_left->count()));
    }
    if (left_ms == 0) {
      fail();
      return false;
    }
    // Held from before the request is added until after it is removed: the
    // process exit waits for it. Once the exit has begun, no request starts.
    auto pass = net::exit_gate::Pass::try_enter();
    if (!pass) {
      client->abandon();
      fail();
      return false;
    }
    easy = curl_easy_init();
    if (easy == nullptr || !configure(*body, left_ms) || !client->add(this, easy)) {
      if (easy != nullptr) curl_easy_cleanup(easy);
      easy = nullptr;
      fail();
      return false;
    }
    in_flight = std::move(pass);
    return true;
  }

  // The request ends unsent or unanswered.
  void fail() {
    body.reset();
    complete(std::exchange(done, nullptr), false);
  }

  // The client let go of libcurl: the request fails, its handle stays as it is.
  void abandon_request() {
    easy = nullptr;
    in_flight.release();
    fail();
  }

  // libcurl has finished the request with `result`.
  void finish_request(CURLcode result) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    const bool success = result == CURLE_OK && status >= 200 && status < 300;
    client->remove(this, std::exchange(easy, nullptr));
    in_flight.release();
    body.reset();
    complete(std::exchange(done, nullptr), success);
  }

  bool configure(const std::string& request, std::uint64_t timeout_ms) {
    CURLcode rc = net::apply_client_config(easy, tls);
    const auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_URL, settings.endpoint.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TIMEOUT_MS, saturated_ms(timeout_ms));
    set(CURLOPT_PROXY, settings.proxy.c_str());
    set(CURLOPT_NOPROXY, settings.no_proxy.c_str());
    set(CURLOPT_HTTPHEADER, headers);
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, request.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
    set(CURLOPT_WRITEFUNCTION, &discard_body);
    set(CURLOPT_PRIVATE, static_cast<void*>(this));
    return rc == CURLE_OK;
  }

  void cancel() {
    ++generation;
    done = nullptr;
    if (waiting) client->withdraw(this);
    if (easy != nullptr) {
      // The request's pass covers the removal; the slot it frees may start
      // another exporter's request at once.
      const net::exit_gate::Pass pass = std::move(in_flight);
      client->remove(this, std::exchange(easy, nullptr));
    }
    body.reset();
  }

  // Runs `on_done` from a fresh handler, unless cancel() comes first.
  void complete(Done on_done, bool success) {
    if (!on_done) return;
    asio::post(io, [weak = weak_from_this(), on_done = std::move(on_done), success, gen = generation] {
      const std::shared_ptr<Impl> self = weak.lock();
      if (self && self->generation == gen) on_done(success);
    });
  }

  asio::io_context& io;
  ExporterSettings settings;
  net::ClientConfig tls;
  std::shared_ptr<ExportClient> client;
  curl_slist* headers = nullptr;
  bool headers_ok = true;
  CURL* easy = nullptr;            // the request in flight
  net::exit_gate::Pass in_flight;  // held exactly while `easy` is
  std::shared_ptr<const std::string> body;
  Done done;
  std::uint64_t generation = 0;
  Clock::time_point deadline;  // the request's time-out, counted from its send
  // Waiting for a slot: the place in the endpoint's lane, and the timer that
  // fails the request at its deadline.
  bool waiting = false;
  std::uint64_t wait_turn = 0;
  std::list<Impl*>::iterator lane_place;
  asio::steady_timer wait_timer;
};

void ExportClient::submit(OtlpHttpExporter::Impl* owner) {
  const std::string& endpoint = owner->settings.endpoint;
  Lane& lane = lanes[endpoint];
  // While a slot is free, every waiting request is held by its own lane's
  // bound: this one only waits behind requests of its endpoint.
  if (lane.waiting.empty() && lane.in_flight < kMaxExportsInFlightPerEndpoint &&
      requests.size() < kMaxExportsInFlight) {
    owner->start();
    prune(endpoint);
    return;
  }
  lane.waiting.push_back(owner);
  owner->lane_place = std::prev(lane.waiting.end());
  ++waiting;
  owner->wait_for_slot(next_turn++);
  check_for_exit();
}

void ExportClient::withdraw(OtlpHttpExporter::Impl* owner) {
  const auto it = lanes.find(owner->settings.endpoint);
  if (it != lanes.end() && owner->waiting) {
    it->second.waiting.erase(owner->lane_place);
    --waiting;
    prune(owner->settings.endpoint);
  }
  owner->leave_lane();
}

bool ExportClient::add(OtlpHttpExporter::Impl* owner, CURL* easy) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return false;
  requests.insert(owner);
  ++lanes[owner->settings.endpoint].in_flight;
  check_for_exit();
  return true;
}

void ExportClient::remove(OtlpHttpExporter::Impl* owner, CURL* easy) {
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  if (requests.erase(owner) != 0) {
    const auto it = lanes.find(owner->settings.endpoint);
    if (it != lanes.end()) {
      --it->second.in_flight;
      prune(owner->settings.endpoint);
    }
  }
  if (!acting) start_waiting();
}

void ExportClient::start_waiting() {
  while (!abandoned && multi != nullptr && waiting != 0 && requests.size() < kMaxExportsInFlight) {
    Lane* next = nullptr;
    for (auto& [endpoint, lane] : lanes) {
      if (lane.waiting.empty() || lane.in_flight >= kMaxExportsInFlightPerEndpoint) continue;
      if (next == nullptr || lane.waiting.front()->wait_turn < next->waiting.front()->wait_turn) next = &lane;
    }
    if (next == nullptr) return;
    OtlpHttpExporter::Impl* const owner = next->waiting.front();
    next->waiting.pop_front();
    --waiting;
    owner->leave_lane();
    owner->start();
    prune(owner->settings.endpoint);
  }
}

void ExportClient::abandon() {
  abandoned = true;
  while (!watches.empty()) forget(watches.begin()->first);
  timer.cancel();
  exit_check.cancel();
  const std::unordered_set<OtlpHttpExporter::Impl*> dropped = std::exchange(requests, {});
  const std::unordered_map<std::string, Lane> left = std::exchange(lanes, {});
  waiting = 0;
  for (OtlpHttpExporter::Impl* owner : dropped) owner->abandon_request();
  for (const auto& [endpoint, lane] : left) {
    for (OtlpHttpExporter::Impl* owner : lane.waiting) {
      owner->leave_lane();
      owner->fail();
    }
  }
}

void ExportClient::act(curl_socket_t fd, int events) {
  if (multi == nullptr || abandoned) return;
  // Once the exit has begun no call into libcurl starts: let go of it.
  const auto call = net::exit_gate::Pass::try_enter();
  if (!call) {
    abandon();
    return;
  }
  int running = 0;
  acting = true;
  curl_multi_socket_action(multi, fd, events, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* const finished = msg->easy_handle;
    const CURLcode result = msg->data.result;  // `msg` belongs to the handle removed below
    char* owner_ptr = nullptr;
    curl_easy_getinfo(finished, CURLINFO_PRIVATE, &owner_ptr);
    auto* owner = reinterpret_cast<OtlpHttpExporter::Impl*>(owner_ptr);
    if (owner != nullptr && requests.contains(owner) && owner->easy == finished)
      owner->finish_request(result);
  }
  acting = false;
  // The slots the finished requests freed go to the waiting ones.
  start_waiting();
}

common::Result<std::unique_ptr<OtlpHttpExporter>, ExporterError> OtlpHttpExporter::create(
    asio::io_context& io, ExporterSettings settings) {
  if (settings.error) return ExporterError::BadSettings;
  if (!net::curl_global_ready()) return ExporterError::CurlUnavailable;
  try {
    auto impl = std::make_shared<Impl>(io, std::move(settings));
    if (!impl->init()) return ExporterError::CurlSetupFailed;
    return std::unique_ptr<OtlpHttpExporter>(new OtlpHttpExporter(std::move(impl)));
  } catch (...) {
    return ExporterError::OutOfResources;
  }
}

OtlpHttpExporter::~OtlpHttpExporter() { impl_->shutdown(); }

void OtlpHttpExporter::send(std::shared_ptr<const std::string> body, Done done) {
  impl_->send(std::move(body), std::move(done));
}

void OtlpHttpExporter::cancel() { impl_->cancel(); }

bool OtlpHttpExporter::busy() const { return impl_->busy(); }

}  // namespace telemetry
