// One download in its own process, for the tests that need several processes
// (or several pid namespaces) sharing a download directory.
//
//   downloader_probe BASE_URL CA_FILE MODEL_ID DIR [--file-size-limit BYTES]
//
// Prints "PID <getpid()>", then "OK <path>" or "ERR <text>", then
// "HWM <before> <after>": the peak resident memory (VmHWM, KiB) before and
// after the download. Exits 0 or 1.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "downloader/download.h"
#include "probe_remote.h"

namespace {

// This process's peak resident memory in KiB (VmHWM), 0 when unknown.
unsigned long long peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace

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

  const zel_model_downloader::Remote remote =
      downloader_test::probe_remote(argv[1], argv[2], std::chrono::seconds(10));

  const unsigned long long before = peak_kib();
  const auto result = zel_model_downloader::download_model(argv[3], argv[4], remote);
  if (result.ok())
    std::printf("OK %s\n", result.value().c_str());
  else
    std::printf("ERR %s\n", result.error().c_str());
  std::printf("HWM %llu %llu\n", before, peak_kib());
  return result.ok() ? 0 : 1;
}
