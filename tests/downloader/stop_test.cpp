// Downloads ended by their stop check: before they start, during the TLS
// handshake, the manifest request or the model body, and while they wait for
// the manifest cache's lock. The check is flipped from another thread, as the
// Python module's cancellation and exit do; each case checks the reported
// text, the requests made and what is left on disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "downloader/download.h"
#include "downloader/manifest_cache.h"
#include "harness.h"

namespace zel_model_downloader {
namespace {

using downloader_test::json;
using downloader_test::manifest;
using downloader_test::model_body;
using downloader_test::model_sha256;
using downloader_test::read_file;
using downloader_test::respond;
using downloader_test::TempDir;
using downloader_test::text_body;
using downloader_test::write_file;
using Outcome = common::Result<std::filesystem::path, std::string>;
using Names = std::vector<std::string>;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kCache[] = ".manifest-cache.json";
constexpr char kManifestStopped[] = "Failed to download manifest: the download was stopped";
constexpr char kModelStopped[] = "Failed to download model file: the download was stopped";

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

json model_manifest() { return manifest({{"m", "a", "a.zelmodel", model_sha256("a.zelmodel")}}); }

// A manifest answer held until the file "never" exists in the server's work
// directory, which no test makes.
json held_manifest() {
  json r = respond(200, text_body(model_manifest().dump()));
  r["hold"] = "never";
  return r;
}

// Sets the returned flag from a thread of its own once `ready` holds (asked
// every 5 ms for at most 20 s); joined on destruction.
class Stopper {
 public:
  explicit Stopper(std::function<bool()> ready)
      : thread_([this, ready = std::move(ready)] {
          const auto until = std::chrono::steady_clock::now() + 20s;
          while (std::chrono::steady_clock::now() < until) {
            if (ready()) {
              stop_.store(true);
              return;
            }
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~Stopper() { thread_.join(); }
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

  StopCheck check() {
    return [this] { return stop_.load(); };
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it uses stop_
};

class StopTest : public downloader_test::ServerSuite<StopTest> {
 protected:
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << *start_error_;
    server_->script(json::object());  // no routes; request counts restart
    clear_manifest_slot_for_testing();
  }

  // A fresh cache file naming the model, so that only the model is requested.
  void seed_manifest(const fs::path& dir) {
    fs::create_directories(dir);
    write_file(dir / kCache, R"({"fetched_at":)" + std::to_string(now_seconds()) +
                                 R"(,"max_age":3600,"etag":null,"manifest":)" + model_manifest().dump() +
                                 "}");
  }

  // The names in `dir`, sorted.
  static Names names_in(const fs::path& dir) {
    Names out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  bool has_staging_file(const fs::path& dir) const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
      if (entry.path().filename().string().rfind("a.zelmodel.", 0) == 0) return true;
    return false;
  }

  TempDir dir_;
};

TEST_F(StopTest, EachStepEndsAtItsNextCheck) {
  const fs::path sub = dir_ / "models";
  json stalled = respond(200, model_body("a.zelmodel"));
  stalled["stall_after"] = 32;
  const auto started = std::make_shared<std::chrono::steady_clock::time_point>();
  struct Case {
    const char* name;
    bool seeded;           // only the model is requested
    bool stall_handshake;  // the server never answers TLS
    json routes;
    std::function<bool()> ready;  // when the stop is requested
    const char* error;
    int manifest_requests;
    int model_requests;
    Names left;  // in `sub`
  };
  const Case cases[] = {
      {"in the TLS handshake", false, true, json::object(),
       [started] { return std::chrono::steady_clock::now() - *started > 300ms; }, kManifestStopped, 0, 0,
       Names{}},
      {"in the manifest request", false, false, json{{"/manifest.json", {held_manifest()}}},
       [this] { return server_->count("/manifest.json") == 1; }, kManifestStopped, 1, 0, Names{}},
      // No refresh of the manifest follows, as it would after a failure.
      {"in the model body", true, false, json{{"/a", {stalled}}}, [&] { return has_staging_file(sub); },
       kModelStopped, 0, 1, Names{kCache, "a.zelmodel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_manifest_slot_for_testing();
    fs::remove_all(sub);
    if (c.seeded) {
      seed_manifest(sub);
      write_file(sub / "a.zelmodel", "previous");
    }
    server_->script(c.routes, c.stall_handshake);
    *started = std::chrono::steady_clock::now();
    Outcome o = Error::io("not run").display();
    {
      Stopper stopper(c.ready);
      o = download_model("m", sub, server_->remote(), stopper.check());
    }
    ASSERT_FALSE(o.ok()) << o.value();
    EXPECT_EQ(o.error(), c.error);
    EXPECT_EQ(server_->count("/manifest.json"), c.manifest_requests);
    EXPECT_EQ(server_->count("/a"), c.model_requests);
    EXPECT_EQ(names_in(sub), c.left);
    if (c.seeded) {
      EXPECT_EQ(read_file(sub / "a.zelmodel"), "previous");
    }
  }
}

TEST_F(StopTest, AStopBeforeTheCallTouchesNothing) {
  const fs::path sub = dir_ / "models";
  server_->script({{"/manifest.json", {respond(200, text_body(model_manifest().dump()))}}});
  const Outcome o = download_model("m", sub, server_->remote(), [] { return true; });
  ASSERT_FALSE(o.ok()) << o.value();
  EXPECT_EQ(o.error(), kManifestStopped);
  EXPECT_FALSE(fs::exists(sub));
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(StopTest, AWaitForTheManifestLockEndsWithoutARequest) {
  // The first download's manifest request is held, so it keeps the lock; the
  // second, stopped while it waits, returns while the first still holds it.
  json held = respond(200, text_body(model_manifest().dump()));
  held["hold"] = "go";
  server_->script({{"/manifest.json", {held}}, {"/a", {respond(200, model_body("a.zelmodel"))}}});
  auto first =
      std::async(std::launch::async, [&] { return download_model("m", dir_.path(), server_->remote()); });
  ASSERT_TRUE(server_->wait_for_requests("/manifest.json", 1));
  Outcome second = Error::io("not run").display();
  {
    Stopper stopper([start = std::chrono::steady_clock::now()] {
      return std::chrono::steady_clock::now() - start > 200ms;
    });
    second = download_model("m", dir_.path(), server_->remote(), stopper.check());
  }
  const bool first_still_held = first.wait_for(0s) == std::future_status::timeout;
  server_->release("go");
  const Outcome placed = first.get();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kManifestStopped);
  EXPECT_TRUE(first_still_held);
  ASSERT_TRUE(placed.ok()) << placed.error();
  EXPECT_EQ(server_->count("/manifest.json"), 1);
  EXPECT_EQ(server_->count("/a"), 1);
}

}  // namespace
}  // namespace zel_model_downloader
