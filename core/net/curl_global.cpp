#include "net/curl_global.h"

#include <curl/curl.h>

namespace net {

bool curl_global_ready() {
  // Never cleaned up: transfers may still run on background threads while the
  // process exits.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

}  // namespace net
