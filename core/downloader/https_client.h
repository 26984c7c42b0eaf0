#pragma once
// The downloader's HTTPS requests: one GET through a new libcurl easy handle
// per request, with the TLS settings every client of the library shares.
//
// Every request: user-agent "zel-sdk/<library version> (<os>; <arch>)"; https only, for
// the first URL and every redirect (at most 10); a final status of 400 or
// above fails; proxies from the standard environment variables, read afresh by
// libcurl for every transfer; no signals. Only the head of the final response
// counts: the heads of redirects and interim (1xx) responses are dropped. A
// caller may end a request early through its stop check.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace zel_model_downloader {

// The artifact server a download talks to, and the limits of its requests.
struct Remote {
  // An HTTPS URL ending in "/"; the manifest and the model files lie below it.
  std::string base_url;
  // PEM certificates that are the only trusted roots; empty keeps the
  // system's roots.
  std::string roots_pem;
  // Tests shorten these; nothing else changes them.
  std::chrono::milliseconds manifest_timeout{30'000};  // the whole manifest exchange
  std::chrono::milliseconds connect_timeout{30'000};   // a model request's connection, TLS included
  std::chrono::seconds low_speed_time{30};             // a model transfer under 1024 bytes/s this long fails
  std::chrono::milliseconds model_timeout{600'000};    // a model request in all, connection included
  std::uint64_t max_model_bytes = std::uint64_t{2} << 30;

  // The server and roots fixed when the library was configured
  // (ZEL_ARTIFACT_BASE_URL, ZEL_ARTIFACT_CA_FILE).
  static Remote built_in();
};

// Visible ASCII (0x20 to 0x7E) and tabs only: a value that may go on the wire
// and that this client reads from a response.
bool is_header_value(std::string_view value);

// `s` without the spaces and tabs around it (the optional whitespace of HTTP
// header values and lists).
std::string_view trim_spaces_and_tabs(std::string_view s);

// "zel-sdk/0.25.1 (Linux; x86_64)" on this build's target: a view of a
// constant, valid for as long as the process runs, exit included.
std::string_view user_agent();

struct HeaderField {
  std::string name;   // as the server sent it
  std::string value;  // raw bytes, surrounding spaces and tabs removed
};

// The final response's head.
struct ResponseHead {
  long status = 0;
  std::vector<HeaderField> headers;  // in the order received, repeats kept
  // Wall-clock time at the blank line that ended this head.
  std::chrono::system_clock::time_point received_at;
};

// Asked before a request starts and at every progress step of its transfer
// (libcurl makes one at least about once a second, name resolution,
// connection and TLS handshake included, and after every piece of the body):
// true ends the request at once. Runs on the requesting thread; an empty
// check never stops.
using StopCheck = std::function<bool()>;

// The failure text of a request its stop check ended.
inline constexpr char kStoppedText[] = "the download was stopped";

struct GetRequest {
  std::string url;
  std::optional<std::string> if_none_match;    // must hold only visible ASCII and tabs
  std::chrono::milliseconds total_timeout{0};  // 0: no overall limit
  std::chrono::milliseconds connect_timeout{0};
  long low_speed_limit = 0;  // bytes per second; 0: no check
  std::chrono::seconds low_speed_time{0};
  std::uint64_t max_body_bytes = UINT64_MAX;  // a body announced or received beyond this fails
  StopCheck stop;
};

// Receives the body in pieces as they arrive; returning false aborts the
// transfer (the sink keeps its own reason).
using BodySink = std::function<bool(std::string_view)>;

struct HttpFailure {
  std::string text;  // libcurl's error text, or the limit that was passed
};

common::Result<ResponseHead, HttpFailure> https_get(const Remote& remote, const GetRequest& request,
                                                    const BodySink& sink);

}  // namespace zel_model_downloader
