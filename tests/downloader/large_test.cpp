// A 256 MiB model streams to disk: the process's peak memory stays far below
// the file's size. Its own executable, so the peak is the download's.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "downloader/download.h"
#include "harness.h"

namespace zel_model_downloader {
namespace {

using downloader_test::ArtifactServer;
using downloader_test::json;
using downloader_test::manifest;
using downloader_test::respond;
using downloader_test::TempDir;
using downloader_test::text_body;

constexpr std::uint64_t kSize = std::uint64_t{256} << 20;

// The value is a high-water mark that never falls, in KiB on Linux. A difference of two readings
// therefore shows how far the peak rose in between.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(LargeModel, DownloadsWithPeakMemoryFarBelowItsSize) {
  downloader_test::clear_proxy_environment();
  std::string error;
  auto server = ArtifactServer::start({.big = kSize}, &error);
  ASSERT_NE(server, nullptr) << error;
  // Read before scripting, since the manifest needs the digest of the generated body.
  const json big = server->big();
  TempDir dir;
  json body = respond(200, json{{"big", true}});
  // respond() takes no length argument, so the key is added to the finished response.
  body["length"] = "chunked";
  server->script(
      {{"/manifest.json",
        {respond(200, text_body(manifest({{"big", "big", "big.zelmodel", big["sha256"]}}).dump()))}},
       {"/big", {body}}});

  // Taken after the server and the script are set up, so their memory is not charged to the
  // download.
  const long before = peak_rss_kib();
  const auto result = download_model("big", dir.path(), server->remote());
  const long grown_mib = (peak_rss_kib() - before) / 1024;
  ASSERT_TRUE(result.ok()) << result.error();
  // Validated against hashlib's digest of the generated stream.
  EXPECT_EQ(std::filesystem::file_size(dir / "big.zelmodel"), kSize);
  // The exact list also shows that no partial file is left beside the model.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{".manifest-cache.json", "big.zelmodel"}));
  RecordProperty("peak_growth_mib", static_cast<int>(grown_mib));
  std::printf("peak memory grew by %ld MiB for a %llu MiB model\n", grown_mib,
              static_cast<unsigned long long>(kSize >> 20));
  // The bound is an eighth of the file, so holding the whole body in memory even once would break
  // it.
  EXPECT_LT(grown_mib, 32) << "the peak grew by " << grown_mib << " MiB for a " << (kSize >> 20)
                           << " MiB model";
}

}  // namespace
}  // namespace zel_model_downloader
