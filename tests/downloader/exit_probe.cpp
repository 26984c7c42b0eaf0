// Downloads still running on other threads while the main thread exits, as
// when the Python runtime abandons its blocking threads at interpreter exit.
//
//   downloader_exit_probe BASE_URL CA_FILE MODEL_ID DIR CONTROL_DIR THREADS [hold]
//
// Starts THREADS downloads, waits for CONTROL_DIR/exit (for a BASE_URL on the
// resolver shim's slow host also for its first lookup to have begun) and
// calls exit(0). The process
// must end with status 0 and print nothing but "exiting": whatever the
// threads are doing (resolving, connecting, in a TLS handshake, waiting for
// or reading a response, hashing a file), the exit gate stops them before
// OpenSSL's cleanup runs.
//
// With "hold", an exit handler registered before the first download, and
// therefore run after the destructors of everything the downloads created
// with static storage but before the exit gate's handler, creates
// CONTROL_DIR/exiting and holds the exit until CONTROL_DIR/finish exists.
// Meanwhile the threads go on with their requests: a sanitizer sees every use
// of an object that exit destroyed.
//
// Standard error goes to standard output, so the caller reads sanitizer
// reports with the rest. Every wait ends after 60 s; the exit status then
// says which one.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "downloader/download.h"
#include "net/curl_global.h"
#include "net/resolver_shim.h"
#include "probe_remote.h"

namespace {

std::filesystem::path g_control;

template <typename Condition>
bool wait_until(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool wait_for_file(const std::filesystem::path& path) {
  return wait_until([&] { return std::filesystem::exists(path); });
}

void hold_exit() {
  std::ofstream(g_control / "exiting").close();
  if (!wait_for_file(g_control / "finish")) _exit(4);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && !(argc == 8 && std::string(argv[7]) == "hold")) {
    std::fprintf(stderr, "usage: %s BASE_URL CA_FILE MODEL_ID DIR CONTROL_DIR THREADS [hold]\n", argv[0]);
    return 2;
  }
  dup2(STDOUT_FILENO, STDERR_FILENO);
  g_control = argv[5];

  // Nothing times out while the process runs.
  const zel_model_downloader::Remote remote =
      downloader_test::probe_remote(argv[1], argv[2], std::chrono::seconds(120));

  // libcurl's own initialisation first, so that the handler below runs before
  // the exit gate's and OpenSSL's, and after those of everything else.
  if (!net::curl_global_ready()) return 5;
  if (argc == 8) std::atexit(hold_exit);

  const std::string model_id = argv[3];
  const std::filesystem::path dir = argv[4];
  const int threads = std::atoi(argv[6]);
  for (int i = 0; i < threads; ++i) {
    std::thread([=] { (void)zel_model_downloader::download_model(model_id, dir, remote); }).detach();
  }
  if (remote.base_url.find(resolver_shim::kSlowHost) != std::string::npos) {
    if (!resolver_shim::loaded()) return 7;
    if (!wait_until([] { return resolver_shim::slow_lookups() > 0; })) return 6;
  }
  if (!wait_for_file(g_control / "exit")) return 3;
  std::printf("exiting\n");
  std::fflush(stdout);
  std::exit(0);
}
