// Downloads that fail: servers that are down, silent, slow or untrusted,
// bodies over their limits or not UTF-8, and a disk that refuses the write.
// Each case checks the reported text and what is left on disk.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "downloader/download.h"
#include "downloader/manifest_cache.h"
#include "harness.h"

namespace zel_model_downloader {
namespace {

using downloader_test::ArtifactServer;
using downloader_test::Child;
using downloader_test::json;
using downloader_test::manifest;
using downloader_test::model_body;
using downloader_test::model_bytes;
using downloader_test::model_sha256;
using downloader_test::read_file;
using downloader_test::respond;
using downloader_test::TempDir;
using downloader_test::text_body;
using downloader_test::write_file;
using Outcome = common::Result<std::filesystem::path, std::string>;
using Names = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr char kCache[] = ".manifest-cache.json";
constexpr std::uint64_t kTenMiB = 10 * 1024 * 1024;

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

json model_manifest(const std::string& file = "a") {
  return manifest({{"m", file, "a.zelmodel", model_sha256("a.zelmodel")}});
}

// The text of a failed outcome, or a failure of the test.
std::string error_of(const Outcome& o) {
  if (o.ok()) {
    ADD_FAILURE() << "downloaded " << o.value();
    return {};
  }
  return o.error();
}

::testing::AssertionResult starts_with(const std::string& text, const std::string& prefix) {
  if (text.rfind(prefix, 0) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "'" << text << "' does not start with '" << prefix << "'";
}

// libcurl words a timeout during the handshake in one of two ways, depending
// on which of its checks notices first.
::testing::AssertionResult mentions_timeout(const std::string& text) {
  if (text.find("SSL connection timeout") != std::string::npos || text.find("timed out") != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "'" << text << "' names no timeout";
}

::testing::AssertionResult contains(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "'" << text << "' does not contain '" << part << "'";
}

class FailuresTest : public downloader_test::ServerSuite<FailuresTest> {
 protected:
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << *start_error_;
    server_->script(json::object());  // no routes; request counts restart
    clear_manifest_slot_for_testing();
  }

  // Limits short enough for the cases that wait on them.
  Remote short_remote() const {
    Remote r = server_->remote();
    r.manifest_timeout = 300ms;
    r.connect_timeout = 300ms;
    r.low_speed_time = 1s;
    return r;
  }
  Outcome download(const Remote& remote) { return download_model("m", dir_.path(), remote); }
  // A fresh cache file naming the model, so that only the model is requested.
  void seed_manifest(const std::string& file = "a") {
    const json m = model_manifest(file);
    write_file(dir_ / kCache, R"({"fetched_at":)" + std::to_string(now_seconds()) +
                                  R"(,"max_age":3600,"etag":null,"manifest":)" + m.dump() + "}");
  }

  TempDir dir_;
};

TEST_F(FailuresTest, ServerDown) {
  std::string error;
  auto down = ArtifactServer::start({}, &error);
  ASSERT_NE(down, nullptr) << error;
  const Remote remote = down->remote();
  const int port = down->port();
  down->stop();
  EXPECT_TRUE(starts_with(
      error_of(download(remote)),
      "Failed to download manifest: Failed to connect to 127.0.0.1 port " + std::to_string(port)));
  EXPECT_TRUE(dir_.entries().empty());
  seed_manifest();
  EXPECT_TRUE(starts_with(error_of(download(remote)), "Failed to download model file: Failed to connect to"));
  EXPECT_EQ(dir_.entries(), Names{kCache});
}

TEST_F(FailuresTest, NoAnswer) {
  // The TLS handshake never completes.
  server_->script(json::object(), /*stall_handshake=*/true);
  const std::string manifest_text = error_of(download(short_remote()));
  EXPECT_TRUE(starts_with(manifest_text, "Failed to download manifest: "));
  EXPECT_TRUE(mentions_timeout(manifest_text));
  seed_manifest();
  // Connecting, TLS included, has its own limit.
  const std::string handshake = error_of(download(short_remote()));
  EXPECT_TRUE(starts_with(handshake, "Failed to download model file: "));
  EXPECT_TRUE(mentions_timeout(handshake));
  EXPECT_EQ(dir_.entries(), Names{kCache});

  // The request is read and never answered.
  std::filesystem::remove(dir_ / kCache);
  clear_manifest_slot_for_testing();
  json silent = json::object();
  silent["no_answer"] = true;
  server_->script({{"/manifest.json", {silent}}, {"/a", {silent}}});
  const std::string silent_manifest = error_of(download(short_remote()));
  EXPECT_TRUE(starts_with(silent_manifest, "Failed to download manifest: Operation timed out after"));
  EXPECT_TRUE(dir_.entries().empty());
  // A model request that receives nothing ends at the low-speed limit, long
  // before its overall limit.
  seed_manifest();
  const std::string stalled = error_of(download(short_remote()));
  EXPECT_TRUE(starts_with(stalled, "Failed to download model file: Operation too slow"));
  EXPECT_EQ(dir_.entries(), Names{kCache});
}

TEST_F(FailuresTest, SlowAndStalledModelBodies) {
  struct Case {
    const char* name;
    const char* key;
    json value;
  };
  const Case cases[] = {
      {"a 1 byte/s drip", "drip", 1},
      {"stalled mid-body", "stall_after", 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_manifest_slot_for_testing();
    seed_manifest();
    write_file(dir_ / "a.zelmodel", "previous");
    json slow = respond(200, model_body("a.zelmodel"));
    slow[c.key] = c.value;
    server_->script({{"/a", {slow}}});
    EXPECT_TRUE(
        starts_with(error_of(download(short_remote())), "Failed to download model file: Operation too slow"));
    // The earlier file untouched, no staging file left.
    EXPECT_EQ(read_file(dir_ / "a.zelmodel"), "previous");
    EXPECT_EQ(dir_.entries(), (Names{kCache, "a.zelmodel"}));
  }
}

TEST_F(FailuresTest, AModelTransferEndsAtItsOverallLimit) {
  // 4 KiB/s, well above the low-speed limit, would take 5 s for the body: the
  // overall limit (tests shorten it) ends the transfer first.
  seed_manifest();
  write_file(dir_ / "a.zelmodel", "previous");
  json slow = respond(200, json{{"spaces", 20480}});
  slow["drip"] = 4096;
  server_->script({{"/a", {slow}}});
  Remote remote = server_->remote();
  remote.model_timeout = 1500ms;
  const std::string text = error_of(download(remote));
  EXPECT_TRUE(starts_with(text, "Failed to download model file: Operation timed out after")) << text;
  EXPECT_TRUE(contains(text, "out of 20480 bytes received"));
  EXPECT_EQ(read_file(dir_ / "a.zelmodel"), "previous");
  EXPECT_EQ(dir_.entries(), (Names{kCache, "a.zelmodel"}));
  EXPECT_EQ(server_->count("/a"), 1);
}

TEST_F(FailuresTest, UntrustedServers) {
  struct Case {
    const char* cert;
    const char* reason;
  };
  for (const Case& c : {Case{"unknown", "unable to get local issuer certificate"},
                        Case{"wrong_name", "subject name"}, Case{"expired", "certificate has expired"}}) {
    SCOPED_TRACE(c.cert);
    clear_manifest_slot_for_testing();
    std::string error;
    auto untrusted = ArtifactServer::start({.cert = c.cert}, &error);
    ASSERT_NE(untrusted, nullptr) << error;
    untrusted->script({{"/manifest.json", {respond(200, text_body(model_manifest().dump()))}},
                       {"/a", {respond(200, model_body("a.zelmodel"))}}});
    const std::string text = error_of(download(untrusted->remote()));
    EXPECT_TRUE(starts_with(text, "Failed to download manifest: "));
    EXPECT_TRUE(contains(text, c.reason));
    seed_manifest();
    const std::string model = error_of(download(untrusted->remote()));
    EXPECT_TRUE(starts_with(model, "Failed to download model file: "));
    EXPECT_TRUE(contains(model, c.reason));
    EXPECT_EQ(untrusted->requests().size(), 0u);
    EXPECT_EQ(dir_.entries(), Names{kCache});
    std::filesystem::remove(dir_ / kCache);
  }
}

TEST_F(FailuresTest, ManifestBodyLimit) {
  const std::string m = model_manifest().dump();
  struct Case {
    std::uint64_t size;
    const char* length;
    const char* error;  // "" when it is accepted
  };
  const Case cases[] = {
      {kTenMiB, "auto", ""},
      {kTenMiB, "chunked", ""},
      {kTenMiB + 1, "auto", "Failed to download manifest: Maximum file size exceeded"},
      {kTenMiB + 1, "chunked", "Failed to download manifest: response body larger than 10485760 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + c.length);
    clear_manifest_slot_for_testing();
    std::filesystem::remove(dir_ / kCache);
    json big = respond(200, json{{"text", m}, {"pad_to", c.size}});
    big["length"] = c.length;
    server_->script({{"/manifest.json", {big}}, {"/a", {respond(200, model_body("a.zelmodel"))}}});
    const Outcome o = download(server_->remote());
    if (*c.error == '\0') {
      ASSERT_TRUE(o.ok()) << o.error();
      EXPECT_EQ(dir_.entries(), (Names{kCache, "a.zelmodel"}));
      std::filesystem::remove(dir_ / "a.zelmodel");
    } else {
      EXPECT_EQ(error_of(o), c.error);
      EXPECT_TRUE(dir_.entries().empty());
    }
  }
}

TEST_F(FailuresTest, ManifestNotUtf8) {
  // Valid JSON apart from one byte: a download failure, not a parse failure.
  std::string body = model_manifest().dump();
  body.insert(body.find("a.zelmodel"), "\u00ff");  // Latin-1 on the wire: the byte 0xFF
  server_->script({{"/manifest.json", {respond(200, json{{"latin1", body}})}}});
  EXPECT_EQ(error_of(download(server_->remote())),
            "Failed to download manifest: response body is not valid UTF-8");
  EXPECT_TRUE(dir_.entries().empty());
}

TEST_F(FailuresTest, ModelBodyLimits) {
  // An announced body beyond 2 GiB fails before anything is written.
  seed_manifest();
  json huge = respond(200, text_body("x"));
  huge["length"] = std::uint64_t{3} << 30;
  huge["stall_after"] = 1;
  server_->script({{"/a", {huge}}});
  EXPECT_EQ(error_of(download(server_->remote())),
            "Failed to download model file: Maximum file size exceeded");
  EXPECT_EQ(dir_.entries(), Names{kCache});

  // A body received beyond the limit (tests shorten it) fails once it passes;
  // one of exactly the limit is accepted.
  const std::uint64_t size = model_bytes("a.zelmodel").size();
  for (const char* length : {"chunked", "none"}) {
    for (const std::uint64_t limit : {size - 1, size}) {
      SCOPED_TRACE(std::string(length) + " " + std::to_string(limit));
      clear_manifest_slot_for_testing();
      std::filesystem::remove(dir_ / "a.zelmodel");
      json body = respond(200, model_body("a.zelmodel"));
      body["length"] = length;
      body["pause_after"] = json::array({size / 2, 0.02});
      server_->script({{"/a", {body}}});
      Remote remote = server_->remote();
      remote.max_model_bytes = limit;
      const Outcome o = download(remote);
      if (limit < size) {
        EXPECT_EQ(error_of(o), "Failed to download model file: response body larger than " +
                                   std::to_string(limit) + " bytes");
        EXPECT_EQ(dir_.entries(), Names{kCache});
      } else {
        ASSERT_TRUE(o.ok()) << o.error();
        EXPECT_EQ(dir_.entries(), (Names{kCache, "a.zelmodel"}));
      }
    }
  }
}

TEST_F(FailuresTest, AFailedStagingWriteLeavesNothing) {
  // A process whose files may not grow beyond 16 bytes: the cache file and the
  // 64-byte model both fail to write.
  server_->script({{"/manifest.json", {respond(200, text_body(model_manifest().dump()))}},
                   {"/a", {respond(200, model_body("a.zelmodel"))}}});
  std::string error;
  auto child = Child::spawn(
      downloader_test::probe_command(*server_, "m", dir_.path(), {"--file-size-limit", "16"}), &error);
  ASSERT_NE(child, nullptr) << error;
  ASSERT_TRUE(child->wait(60s));
  EXPECT_EQ(child->exit_status(), 1);
  EXPECT_TRUE(contains(child->output(), "ERR I/O error: File too large")) << child->output();
  EXPECT_TRUE(dir_.entries().empty());
  // The refresh found the same entry: no second attempt.
  EXPECT_EQ(server_->count("/manifest.json"), 2);
  EXPECT_EQ(server_->count("/a"), 1);
}

}  // namespace
}  // namespace zel_model_downloader
