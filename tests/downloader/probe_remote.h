#pragma once
// The remote of a probe process: the server's address and the test CA from its
// arguments, with one limit for the manifest, the connection and a stalled
// transfer.

#include <chrono>
#include <fstream>
#include <sstream>

#include "downloader/download.h"

namespace downloader_test {

inline zel_model_downloader::Remote probe_remote(const char* base_url, const char* ca_file,
                                                 std::chrono::seconds limit) {
  zel_model_downloader::Remote remote;
  remote.base_url = base_url;
  std::ifstream ca(ca_file, std::ios::binary);
  std::stringstream pem;
  pem << ca.rdbuf();
  remote.roots_pem = pem.str();
  remote.manifest_timeout = limit;
  remote.connect_timeout = limit;
  remote.low_speed_time = limit;
  return remote;
}

}  // namespace downloader_test
