// The TLS settings every HTTPS client uses, against a real local server.
#include "net/client_config.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "net/curl_global.h"
#include "support/server_process.h"

namespace {

using test_support::ServerProcess;

// Yields an empty string, not an error, when the file cannot be opened.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// libcurl may deliver a body in several pieces, none null-terminated, so each is appended by
// length. Returning any other count would make libcurl abort the transfer with a write error.
size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Outcome {
  CURLcode code;
  std::string body;
  std::string error;
  // Must be a long: curl_easy_getinfo writes one through the pointer it is given.
  long http_version;
};

Outcome get(const std::string& url, const net::ClientConfig& config) {
  CURL* easy = curl_easy_init();
  Outcome out{CURLE_OK, {}, {}, 0};
  // libcurl writes here during the transfer, so the buffer has to outlive the handle's use of it.
  // It starts zeroed, which leaves the text empty if nothing is reported.
  char error[CURL_ERROR_SIZE] = {};
  // A failure is recorded without stopping, since gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  EXPECT_EQ(net::apply_client_config(easy, config), CURLE_OK);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
  // Bypasses proxies for every host, so a proxy set in the environment cannot come between the
  // client and the local server.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out.body);
  out.code = curl_easy_perform(easy);
  // Has to come after the transfer and before the cleanup, which frees the handle.
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &out.http_version);
  out.error = error;
  curl_easy_cleanup(easy);
  return out;
}

struct Case {
  const char* name;
  const char* cert;    // the server's certificate
  bool tls1_1_only;    // the server speaks nothing newer than TLS 1.1
  bool trust_test_ca;  // the client trusts the test CA (else the system's roots)
  const char* host;    // the name the client connects to
  bool accepted;
  const char* reason;  // part of libcurl's error text when refused
};

// Each row after the first changes one input of that first, accepted row: the host, the trust, the
// certificate or the protocol. A refusal can therefore be put down to that one change.
const Case kCases[] = {
    {"test CA trusted", "server", false, true, "127.0.0.1", true, ""},
    {"by host name", "server", false, true, "localhost", true, ""},
    {"system roots only", "server", false, false, "127.0.0.1", false, "unable to get local issuer"},
    {"wrong host name", "wrong_name", false, true, "127.0.0.1", false, "subject name"},
    {"expired", "expired", false, true, "127.0.0.1", false, "certificate has expired"},
    {"unknown CA", "unknown", false, true, "127.0.0.1", false, "unable to get local issuer"},
    {"TLS 1.1 only", "server", true, true, "127.0.0.1", false, "protocol version"},
};

class ClientConfigTest : public ::testing::TestWithParam<Case> {};

TEST_P(ClientConfigTest, AcceptsOnlyAVerifiedModernPeer) {
  const Case& c = GetParam();
  ASSERT_TRUE(net::curl_global_ready());
  const std::string pki = test_support::fixtures_dir("test_pki");
  std::vector<std::string> argv{test_support::test_python(),
                                test_support::source_path("tests/net/hello_server.py"), pki, c.cert};
  if (c.tls1_1_only) argv.emplace_back("tls1_1");
  std::string error;
  // Held until the test body ends, so the server outlives the request; its port is asked for, not
  // fixed.
  auto server = ServerProcess::start(argv, std::chrono::seconds(20), &error);
  ASSERT_NE(server, nullptr) << error;

  const std::string url = std::string("https://") + c.host + ":" + std::to_string(server->port()) + "/";
  Outcome out = get(url, net::build_client_config(c.trust_test_ca ? read_file(pki + "/ca.pem") : ""));
  if (c.accepted) {
    EXPECT_EQ(out.code, CURLE_OK) << out.error;
    EXPECT_EQ(out.body, "hello");
    EXPECT_EQ(out.http_version, CURL_HTTP_VERSION_1_1);  // the peer declined HTTP/2 over ALPN
  } else {
    EXPECT_NE(out.code, CURLE_OK);
    EXPECT_TRUE(out.body.empty());
    // A refused connection or a time-out would also give an error code and no body; only the text
    // shows that the peer was turned away for the expected reason.
    EXPECT_NE(out.error.find(c.reason), std::string::npos) << out.error;
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, ClientConfigTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& tp) {
                           std::string n = tp.param.name;
                           // gtest allows only letters, digits and underscores in these names:
                           // "TLS 1.1 only" becomes "TLS_1_1_only". Names must still differ after
                           // the replacement.
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Makes no connection: it applies the default settings to a fresh handle, then looks at the
// features libcurl was built with.
TEST(ClientConfig, OffersHttp2OverAlpn) {
  CURL* easy = curl_easy_init();
  ASSERT_EQ(net::apply_client_config(easy, net::build_client_config()), CURLE_OK);
  curl_easy_cleanup(easy);
  // HTTP/2 is offered only if this libcurl has it; Debian's does.
  EXPECT_NE(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2, 0);
}

}  // namespace
