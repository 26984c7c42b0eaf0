// Downloads whose server name resolves slowly (resolver_shim.c, preloaded by
// CTest, holds "slow.zel.test" for 30 s): the manifest request and the model
// request end at their limits, and the process-wide manifest lock is held no
// longer than that, so a download into another directory goes ahead.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "downloader/download.h"
#include "downloader/manifest_cache.h"
#include "harness.h"
#include "net/resolver_shim.h"

namespace zel_model_downloader {
namespace {

using downloader_test::ArtifactServer;
using downloader_test::json;
using downloader_test::manifest;
using downloader_test::model_body;
using downloader_test::model_sha256;
using downloader_test::respond;
using downloader_test::TempDir;
using downloader_test::text_body;
using downloader_test::write_file;
using Clock = std::chrono::steady_clock;
using Outcome = common::Result<std::filesystem::path, std::string>;
using Names = std::vector<std::string>;
using namespace std::chrono_literals;

const bool kShimKeptFromChildren = resolver_shim::keep_out_of_children();

constexpr char kCache[] = ".manifest-cache.json";
constexpr double kSlackSeconds = 3.0;

double seconds(std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); }
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

json model_manifest() { return manifest({{"m", "a", "a.zelmodel", model_sha256("a.zelmodel")}}); }

::testing::AssertionResult fails_with(const Outcome& o, const std::string& prefix) {
  if (o.ok()) return ::testing::AssertionFailure() << "downloaded " << o.value();
  const std::string& text = o.error();
  if (text.rfind(prefix, 0) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "'" << text << "' does not start with '" << prefix << "'";
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class SlowResolverTest : public downloader_test::ServerSuite<SlowResolverTest> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kShimKeptFromChildren);
    ASSERT_TRUE(resolver_shim::loaded()) << resolver_shim::kNotLoaded;
    ASSERT_NE(server_, nullptr) << *start_error_;
    server_->script({{"/manifest.json", {respond(200, text_body(model_manifest().dump()))}},
                     {"/a", {respond(200, model_body("a.zelmodel"))}}});
    clear_manifest_slot_for_testing();
  }

  // The test server under the slow name, with short limits.
  static Remote slow_remote() {
    Remote r = server_->remote();
    // Appended piece by piece: GCC 12 warns of a bound it cannot see on the one-expression form.
    r.base_url = "https://";
    r.base_url += resolver_shim::kSlowHost;
    r.base_url += ':';
    r.base_url += std::to_string(server_->port());
    r.base_url += '/';
    r.manifest_timeout = 2s;
    r.connect_timeout = 2s;
    return r;
  }
};

TEST_F(SlowResolverTest, ManifestRequestEndsAtItsLimitAndLetsTheNextCallerIn) {
  const Remote slow = slow_remote();
  const long lookups = resolver_shim::slow_lookups();
  TempDir slow_dir;
  TempDir other_dir;
  Outcome slow_outcome = std::string("not run");
  double slow_took = 0.0;
  const auto began = Clock::now();
  std::thread slow_caller([&] {
    slow_outcome = download_model("m", slow_dir.path(), slow);
    slow_took = seconds_since(began);
  });

  // While the slow lookup holds the manifest lock, a download into another
  // directory from a server that answers waits for the lock only as long as
  // the slow request's limit.
  const bool resolving = eventually([&] { return resolver_shim::slow_lookups() > lookups; }, 20s);
  const Outcome other = download_model("m", other_dir.path(), server_->remote());
  const double other_took = seconds_since(began);
  slow_caller.join();

  ASSERT_TRUE(resolving) << "the manifest request never asked the slow resolver";
  EXPECT_TRUE(fails_with(slow_outcome, "Failed to download manifest: Resolving timed out"));
  EXPECT_LT(slow_took, seconds(slow.manifest_timeout) + kSlackSeconds)
      << "the request waited for the resolver";
  EXPECT_TRUE(slow_dir.entries().empty());
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_EQ(other.value(), other_dir / "a.zelmodel");
  EXPECT_LT(other_took, seconds(slow.manifest_timeout) + kSlackSeconds)
      << "the manifest lock was held too long";
  EXPECT_EQ(resolver_shim::slow_lookups(), lookups + 1);
}

TEST_F(SlowResolverTest, ModelRequestEndsAtItsConnectionLimit) {
  Remote slow = slow_remote();
  slow.manifest_timeout = 1s;  // the refresh that follows the failed model request
  TempDir dir;
  // A fresh cache file names the model, so the model request comes first.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  write_file(dir / kCache, R"({"fetched_at":)" + std::to_string(now) +
                               R"(,"max_age":3600,"etag":null,"manifest":)" + model_manifest().dump() + "}");
  const long lookups = resolver_shim::slow_lookups();
  const auto began = Clock::now();
  const Outcome outcome = download_model("m", dir.path(), slow);
  const double took = seconds_since(began);

  EXPECT_TRUE(fails_with(outcome, "Failed to download model file: Resolving timed out"));
  EXPECT_LT(took, seconds(slow.connect_timeout) + seconds(slow.manifest_timeout) + kSlackSeconds)
      << "a request waited for the resolver";
  EXPECT_EQ(resolver_shim::slow_lookups(), lookups + 2) << "the model request and the refresh";
  EXPECT_EQ(dir.entries(), Names{kCache});
  EXPECT_EQ(server_->count("/a"), 0);
}

}  // namespace
}  // namespace zel_model_downloader
