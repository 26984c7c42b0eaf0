#include "net/client_config.h"

#include <utility>

#include "net/exit_gate.h"

namespace net {
namespace {

int abort_when_exiting(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return exit_gate::exiting() ? 1 : 0;
}

}  // namespace

ClientConfig build_client_config(std::string roots_pem) { return ClientConfig{std::move(roots_pem)}; }

CURLcode apply_client_config(CURL* easy, const ClientConfig& config) {
  // CURL_SSLVERSION_MAX_TLSv1_3 spelled as curl defines it: the enumerator
  // itself trips -Wconversion inside curl's header.
  const long versions = long{CURL_SSLVERSION_TLSv1_2} | (long{CURL_SSLVERSION_TLSv1_3} << 16);
  CURLcode rc = curl_easy_setopt(easy, CURLOPT_SSLVERSION, versions);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (rc == CURLE_OK && !config.roots_pem.empty()) {
    // The given certificates are the only roots: no bundle file, no directory.
    curl_blob blob{const_cast<char*>(config.roots_pem.data()), config.roots_pem.size(), CURL_BLOB_COPY};
    rc = curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  // Without this, ending a transfer whose lookup is still running joins the
  // lookup thread: a resolver that takes 30 s would overrun every limit.
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  // libcurl calls this at least about once a second through the whole
  // transfer (name resolution, connection and TLS handshake included) when it
  // drives the transfer itself, as curl_easy_perform does.
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &abort_when_exiting);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  return rc;
}

}  // namespace net
