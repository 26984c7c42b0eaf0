#pragma once
// The TLS client configuration of every HTTPS transfer the library makes
// (metric export and model download), kept in one place so both clients trust
// the same roots and speak the same protocol versions.
//
//   trust anchors      the system's trust store as libcurl finds it by default
//                      (Debian's bundle, so security updates of the roots apply),
//                      or exactly the certificates of `roots_pem` when given
//   protocol versions  TLS 1.2 and TLS 1.3
//   verification       peer certificate and host name, always
//   client certificate none
//   ALPN               HTTP/2 first, then HTTP/1.1

#include <curl/curl.h>

#include <string>

namespace net {

struct ClientConfig {
  // PEM certificates that replace the system's roots; empty keeps them.
  std::string roots_pem;
};

// Built anew for every client. `roots_pem` replaces the system's roots (tests
// pass a test CA here; nothing user-visible reaches it).
ClientConfig build_client_config(std::string roots_pem = {});

// Sets the TLS options of `config` on an easy handle. The handle copies the
// roots, so `config` need not outlive it. Returns the first option libcurl
// refused, or CURLE_OK.
CURLcode apply_client_config(CURL* easy, const ClientConfig& config);

}  // namespace net
