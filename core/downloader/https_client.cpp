#include "downloader/https_client.h"

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <string_view>

#include "common/version.h"
#include "downloader/artifact_config.h"
#include "net/client_config.h"
#include "net/curl_global.h"
#include "net/exit_gate.h"

namespace zel_model_downloader {
namespace {

#if defined(__linux__)
constexpr char kOsName[] = "Linux";
#elif defined(__APPLE__)
constexpr char kOsName[] = "macOS";
#elif defined(_WIN32)
constexpr char kOsName[] = "Windows";
#else
constexpr char kOsName[] = "unknown";
#endif

#if defined(__x86_64__)
constexpr char kArchName[] = "x86_64";
#elif defined(__aarch64__)
constexpr char kArchName[] = "aarch64";
#else
constexpr const auto& kArchName = artifact_config::kTargetProcessor;
#endif

// The string literals `parts` joined into one NUL-terminated array.
template <std::size_t... N>
constexpr auto join(const char (&... parts)[N]) {
  std::array<char, (N + ...) - sizeof...(N) + 1> out{};
  std::size_t at = 0;
  for (const std::string_view part : {std::string_view(parts, N - 1)...}) {
    for (const char c : part) out[at++] = c;
  }
  return out;
}

// A constant, not an object built at first use: threads that exit() leaves
// running may still start requests after static destructors have run.
constexpr auto kUserAgent = join("zel-sdk/" ZEL_LIBRARY_VERSION " (", kOsName, "; ", kArchName, ")");

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

struct Transfer {
  const GetRequest* request;
  const BodySink* sink;
  ResponseHead head;
  bool in_head = false;
  std::uint64_t received = 0;
  bool too_large = false;
  bool stopped = false;
};

// The client configuration's progress function does the exit's part; this one
// adds the caller's stop check.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (net::exit_gate::exiting()) return 1;
  if (!t->stopped && t->request->stop && t->request->stop()) t->stopped = true;
  return t->stopped ? 1 : 0;
}

// libcurl hands over every head of the exchange: a proxy's CONNECT answer,
// interim 1xx responses, each redirect, then the final response, and after a
// chunked body its trailers. Each status line starts a head afresh, so the
// last complete head is the final response's; lines outside a head (trailers)
// are dropped.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  if (line.rfind("HTTP/", 0) == 0) {
    t->head.headers.clear();
    t->in_head = true;
    return length;
  }
  if (!t->in_head) return length;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    t->in_head = false;
    t->head.received_at = std::chrono::system_clock::now();
    return length;
  }
  // A folded continuation line carries no field of its own.
  if (is_space_or_tab(line.front())) return length;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  t->head.headers.push_back(HeaderField{std::string(line.substr(0, colon)),
                                        std::string(trim_spaces_and_tabs(line.substr(colon + 1)))});
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (length > t->request->max_body_bytes - t->received) {
    t->too_large = true;
    return 0;  // any count other than `length` aborts the transfer
  }
  t->received += length;
  if (!(*t->sink)(std::string_view(data, length))) return 0;
  return length;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

bool is_header_value(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (c != '\t' && (b < 0x20u || b > 0x7Eu)) return false;
  }
  return true;
}

std::string_view trim_spaces_and_tabs(std::string_view s) {
  while (!s.empty() && is_space_or_tab(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space_or_tab(s.back())) s.remove_suffix(1);
  return s;
}

Remote Remote::built_in() {
  Remote remote;
  remote.base_url = artifact_config::kBaseUrl;
  remote.roots_pem.assign(reinterpret_cast<const char*>(artifact_config::kRootsPem),
                          artifact_config::kRootsPemSize);
  return remote;
}

std::string_view user_agent() { return std::string_view(kUserAgent.data(), kUserAgent.size() - 1); }

common::Result<ResponseHead, HttpFailure> https_get(const Remote& remote, const GetRequest& request,
                                                    const BodySink& sink) {
  if (request.stop && request.stop()) return HttpFailure{kStoppedText};
  if (!net::curl_global_ready()) return HttpFailure{"libcurl could not be initialised"};
  // Held until the handle is cleaned up (TLS state included): the process
  // exit waits for it. Once the exit has begun no request starts, and one in
  // flight aborts at its next progress call.
  const auto pass = net::exit_gate::Pass::try_enter();
  if (!pass) return HttpFailure{curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK)};
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return HttpFailure{"libcurl could not create a transfer"};

  std::unique_ptr<curl_slist, ListDeleter> headers;
  if (request.if_none_match) {
    // Checked here as well: a CR or LF must never reach the wire.
    if (!is_header_value(*request.if_none_match)) return HttpFailure{"invalid if-none-match value"};
    // "name;" is libcurl's spelling of a header with an empty value.
    const std::string line = request.if_none_match->empty() ? std::string("if-none-match;")
                                                            : "if-none-match: " + *request.if_none_match;
    headers.reset(curl_slist_append(nullptr, line.c_str()));
    if (!headers) return HttpFailure{"out of memory"};
  }

  Transfer transfer{&request, &sink, {}, false, 0, false, false};
  char error[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  CURLcode rc = net::apply_client_config(e, net::build_client_config(remote.roots_pem));
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_FAILONERROR, 1L);
  set(CURLOPT_USERAGENT, kUserAgent.data());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_XFERINFOFUNCTION, on_progress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  if (request.max_body_bytes <= static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  if (headers) set(CURLOPT_HTTPHEADER, headers.get());
  if (request.total_timeout.count() > 0)
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  if (request.connect_timeout.count() > 0)
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.low_speed_limit > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, request.low_speed_limit);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  if (rc != CURLE_OK) return HttpFailure{curl_easy_strerror(rc)};

  rc = curl_easy_perform(e);
  if (transfer.stopped) return HttpFailure{kStoppedText};
  if (transfer.too_large)
    return HttpFailure{"response body larger than " + std::to_string(request.max_body_bytes) + " bytes"};
  if (rc != CURLE_OK) return HttpFailure{error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc)};
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  transfer.head.status = status;
  return std::move(transfer.head);
}

}  // namespace zel_model_downloader
