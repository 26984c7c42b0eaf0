// One download in its own process, for the tests that need several processes
// (or several pid namespaces) sharing a download directory.
//
//   downloader_probe BASE_URL CA_FILE MODEL_ID DIR [--file-size-limit BYTES]
//
// Prints "PID <getpid()>", then "OK <path>" or "ERR <text>"; exits 0 or 1.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "downloader/download.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s BASE_URL CA_FILE MODEL_ID DIR [--file-size-limit BYTES]\n", argv[0]);
    return 2;
  }
  if (argc == 7 && std::strcmp(argv[5], "--file-size-limit") == 0) {
    // Writes past the limit fail with EFBIG instead of raising SIGXFSZ.
    signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = std::strtoull(argv[6], nullptr, 10);
    const rlimit r{limit, limit};
    setrlimit(RLIMIT_FSIZE, &r);
  }
  std::printf("PID %ld\n", static_cast<long>(getpid()));
  std::fflush(stdout);

  zel_model_downloader::Remote remote;
  remote.base_url = argv[1];
  std::ifstream ca(argv[2], std::ios::binary);
  std::stringstream pem;
  pem << ca.rdbuf();
  remote.roots_pem = pem.str();
  remote.manifest_timeout = std::chrono::seconds(10);
  remote.connect_timeout = std::chrono::seconds(10);
  remote.low_speed_time = std::chrono::seconds(10);

  const auto result = zel_model_downloader::download_model(argv[3], argv[4], remote);
  if (const auto* path = std::get_if<std::filesystem::path>(&result)) {
    std::printf("OK %s\n", path->c_str());
    return 0;
  }
  std::printf("ERR %s\n", std::get<std::string>(result).c_str());
  return 1;
}
