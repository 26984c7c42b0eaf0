// The downloader against peers, over loopback from the tests' HTTPS server:
// a model download (manifest, body streamed to a staging file, validation,
// rename) against a plain libcurl transfer of the same body into a file with
// the same TLS settings, and validate_file against `sha256sum`.
//
// Ratios within one run are what count: the machine is shared.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "downloader/download.h"
#include "downloader/harness.h"
#include "downloader/manifest_cache.h"
#include "downloader/model_file.h"
#include "net/client_config.h"
#include "net/curl_global.h"

// Times four jobs over one 64 MiB body: a model download, a plain curl transfer, an in-process
// hash check and a sha256sum child. setup() starts the loopback server once, on first use, and
// supplies the URL, hash and remote. body_file() downloads the body once, before any hashing loop
// starts, and both hashing benchmarks read that copy. Throughput is iterations times kSize in all
// four, so their figures compare directly.
extern char** environ;

namespace {

using downloader_test::ArtifactServer;
using downloader_test::json;

// 64 << 20 is 67,108,864 bytes. It sizes the served body and is also the byte count reported per
// iteration, so the two stay in step.
constexpr std::uint64_t kSize = std::uint64_t{64} << 20;

struct Setup {
  std::unique_ptr<ArtifactServer> server;
  std::string sha256;
  std::string url;
};

Setup& setup() {
  // Destroyed at exit, which stops the server.
  static const std::unique_ptr<Setup> s = [] {
    // The last argument 0 keeps a value that is already in the environment; the built-in path
    // applies only when the variable is unset.
    setenv("ZEL_FIXTURES", ZEL_BENCH_FIXTURES, 0);
    setenv("ZEL_SOURCE_DIR", ZEL_BENCH_SOURCE_DIR, 0);
    downloader_test::clear_proxy_environment();
    auto out = std::make_unique<Setup>();
    std::string error;
    out->server = ArtifactServer::start({.big = kSize}, &error);
    // Without the server neither a transfer nor a hash can be measured, so the whole process ends
    // instead of skipping one case.
    if (!out->server) {
      std::fprintf(stderr, "artifact server: %s\n", error.c_str());
      std::exit(1);
    }
    out->sha256 = out->server->big()["sha256"];
    out->url = out->server->base_url() + "big";
    json body = downloader_test::respond(200, json{{"big", true}});
    // The file name and hash in this manifest tie the benchmarks together: BM_DownloadModel
    // removes that name before each round, and body_file() returns it. The "/big" route is the one
    // that s.url addresses.
    out->server->script(
        {{"/manifest.json",
          {downloader_test::respond(
              200, downloader_test::text_body(
                       downloader_test::manifest({{"big", "big", "big.zelmodel", out->sha256}}).dump()))}},
         {"/big", {body}}});
    return out;
  }();
  return *s;
}

void BM_DownloadModel(benchmark::State& state) {
  Setup& s = setup();
  downloader_test::TempDir dir;
  for (auto _ : state) {
    // The previous result and the cached manifest are dropped in each iteration, so neither can
    // stand in for the work being timed.
    std::filesystem::remove(dir / "big.zelmodel");
    zel_model_downloader::clear_manifest_slot_for_testing();
    const auto r = zel_model_downloader::download_model("big", dir.path(), s.server->remote());
    if (!r.ok()) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
// Real time is used because the transfer waits on the server; the CPU time of this thread alone
// would overstate the throughput.
BENCHMARK(BM_DownloadModel)->Unit(benchmark::kMillisecond)->UseRealTime();

// libcurl treats a return value other than size * n as a write error. An item size of 1 makes
// fwrite count bytes, so a short write fails the transfer.
size_t to_file(char* data, size_t size, size_t n, void* file) {
  return std::fwrite(data, 1, size * n, static_cast<FILE*>(file));
}

void BM_CurlToFile(benchmark::State& state) {
  Setup& s = setup();
  downloader_test::TempDir dir;
  const auto config = net::build_client_config(downloader_test::test_ca_pem());
  net::curl_global_ready();
  for (auto _ : state) {
    FILE* out = std::fopen((dir / "copy").c_str(), "wb");
    // A new easy handle per iteration means that no handle state carries over from the previous
    // transfer.
    CURL* easy = curl_easy_init();
    net::apply_client_config(easy, config);
    curl_easy_setopt(easy, CURLOPT_URL, s.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, to_file);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, out);
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("curl transfer failed");
    curl_easy_cleanup(easy);
    // fclose flushes what stdio still buffers, so that last write is timed too.
    std::fclose(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_CurlToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// A downloaded copy of the body, for the hashing comparisons.
const std::filesystem::path& body_file() {
  static const std::filesystem::path path = [] {
    // Static, because the returned path points into this directory long after the initializer has
    // finished.
    static downloader_test::TempDir dir;
    Setup& s = setup();
    zel_model_downloader::clear_manifest_slot_for_testing();
    (void)zel_model_downloader::download_model("big", dir.path(), s.server->remote());
    return dir / "big.zelmodel";
  }();
  return path;
}

void BM_ValidateFile(benchmark::State& state) {
  const auto& path = body_file();
  for (auto _ : state) {
    const auto r = zel_model_downloader::validate_file(path, setup().sha256);
    // There are two ways to fail: an error result, and a successful call whose value is false.
    if (!r.ok() || !r.value()) state.SkipWithError("validation failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_ValidateFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum(benchmark::State& state) {
  const std::string path = body_file().string();
  for (auto _ : state) {
    const char* argv[] = {"sha256sum", path.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 goes to /dev/null so that the printed hash does not mix with the benchmark
    // report.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    posix_spawnp(&pid, "sha256sum", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    if (status != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
// The hashing happens in a child process, whose CPU time is not charged to this thread; only wall
// time covers it. Starting the process is part of the figure.
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
