#include "net/curl_global.h"

#include <curl/curl.h>

#include "net/exit_gate.h"

namespace net {
namespace {

bool init() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
  // After libcurl has initialised OpenSSL, which registered its cleanup (if
  // nobody had before): the gate's exit handler then runs first.
  exit_gate::install();
  return true;
}

}  // namespace

bool curl_global_ready() {
  // Never cleaned up: transfers may still run on background threads while the
  // process exits (the exit gate holds the exit until they have stopped).
  static const bool ready = init();
  return ready;
}

}  // namespace net
