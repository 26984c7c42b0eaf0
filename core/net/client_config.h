#pragma once
// The client configuration of every HTTPS transfer the library makes (metric
// export and model download), kept in one place so both clients trust the
// same roots, speak the same protocol versions and keep their time limits
// whatever the name resolver does.
//
//   trust anchors      the system's trust store as libcurl finds it by default
//                      (Debian's bundle, so security updates of the roots apply),
//                      or exactly the certificates of `roots_pem` when given
//   protocol versions  TLS 1.2 and TLS 1.3
//   verification       peer certificate and host name, always
//   client certificate none
//   ALPN               HTTP/2 first, then HTTP/1.1
//   name resolution    a transfer that ends (time limit, removal, cleanup)
//                      while its host name is still resolving leaves the
//                      lookup to finish on its own thread, which then frees
//                      what it holds; by default libcurl's threaded resolver
//                      would join that thread, holding the caller (and an
//                      event loop) until the resolver answers
//   process exit       the transfer aborts (CURLE_ABORTED_BY_CALLBACK) at its
//                      next progress call once the process has begun to exit
//                      (net/exit_gate.h); the progress function is this
//                      configuration's, so a client that wants one of its own
//                      must call exit_gate::exiting() from it as well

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

// Sets the options above, with the roots of `config`, on an easy handle. The
// handle copies the roots, so `config` need not outlive it. Returns the first
// option libcurl refused, or CURLE_OK.
CURLcode apply_client_config(CURL* easy, const ClientConfig& config);

}  // namespace net
