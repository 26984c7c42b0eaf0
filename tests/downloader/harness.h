#pragma once
// What the downloader tests share: the scripted artifact server
// (artifact_server.py) in a child process, temporary directories, manifests
// built from the served model files, and child processes with deadlines.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "downloader/https_client.h"
#include "support/server_process.h"

namespace downloader_test {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with its
// contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  // The names in the directory, sorted (symbolic links included, not followed).
  std::vector<std::string> entries() const;

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& bytes);

// The test CA's certificate (PEM).
std::string test_ca_pem();
std::string test_pki_dir();

// The model files the server serves ("a.zelmodel", "b.zelmodel"): their bytes
// and their SHA-256 as computed by Python's hashlib.
std::string model_bytes(const std::string& name);
std::string model_sha256(const std::string& name);

// {"models": {id: {"versions": {"v7": {"file", "filename", "checksum"}}}}}
struct Entry {
  std::string id;
  std::string file;
  std::string filename;
  std::string checksum;
  std::string version = "v7";
};
json manifest(const std::vector<Entry>& entries);

// One scripted response (see artifact_server.py).
json respond(int status, json body = nullptr, json headers = json::array());
json text_body(const std::string& text);
json model_body(const std::string& name);

struct ServerOptions {
  std::string cert = "server";
  bool plain = false;     // also a plain-HTTP listener (and CONNECT proxy)
  std::uint64_t big = 0;  // size of the generated "big" body
};

class ArtifactServer {
 public:
  // Null with the reason in *error when it does not come up in time.
  static std::unique_ptr<ArtifactServer> start(const ServerOptions& options, std::string* error);

  int port() const { return process_->port(); }
  int plain_port() const;
  std::string base_url() const;
  // The server and the test CA, with limits short enough that a fault shows
  // as a failure within seconds instead of a hang.
  zel_model_downloader::Remote remote() const;

  // Replaces the script: {"/path": [response, ...]}; request counts restart.
  void script(const json& routes, bool stall_handshake = false);
  // Lets the responses scripted with {"hold": name} go.
  void release(const std::string& name);
  // Waits until `path` has been requested `n` times in this script; false
  // after the deadline.
  bool wait_for_requests(const std::string& path, int n,
                         std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
  // The requests of the current script, in arrival order.
  std::vector<json> requests() const;
  int count(const std::string& path) const;
  // The value of the first header `name` (case-insensitive) of a logged request.
  static std::optional<std::string> header(const json& request, const std::string& name);

  // The generated body's size and SHA-256 (hashlib).
  json big() const;

  // Ends the server process (a server that is down).
  void stop();

 private:
  ArtifactServer() = default;
  std::unique_ptr<TempDir> work_;
  std::unique_ptr<test_support::ServerProcess> process_;
  int generation_ = 0;
};

// Proxy variables of the environment would route the tests' requests away
// from 127.0.0.1; call before any thread starts.
void clear_proxy_environment();

// A test suite sharing one artifact server (with a plain-HTTP listener when
// kPlain), started before its first test and ended after its last; Suite gives
// each suite a server of its own. A server that did not come up leaves server_
// null and the reason in *start_error_.
template <typename Suite, bool kPlain = false>
class ServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clear_proxy_environment();
    std::string error;
    server_ = ArtifactServer::start({.plain = kPlain}, &error).release();
    if (server_ == nullptr) start_error_ = new std::string(error);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  inline static ArtifactServer* server_ = nullptr;
  inline static std::string* start_error_ = nullptr;
};

// A child process with its standard output captured, killed at its deadline.
class Child {
 public:
  static std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, std::string* error);
  ~Child();
  pid_t pid() const { return pid_; }
  // Waits for the exit; false when the deadline passed or, with
  // `max_rss_kib`, the child's resident memory grew beyond it (either way the
  // child is killed).
  bool wait(std::chrono::milliseconds deadline, std::uint64_t max_rss_kib = 0);
  bool killed_for_memory() const { return killed_for_memory_; }
  int exit_status() const { return status_; }  // exit code, or 128 + signal
  const std::string& output() const { return output_; }
  void kill_now();

 private:
  Child(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  void drain();
  pid_t pid_;
  int fd_;
  int status_ = -1;
  bool killed_for_memory_ = false;
  std::string output_;
};

// The test-only download program (downloader_probe): prints "PID <n>", then
// "OK <path>" or "ERR <text>", then "HWM <before> <after>", its peak resident
// memory in KiB before and after the download.
std::vector<std::string> probe_command(const ArtifactServer& server, const std::string& model_id,
                                       const fs::path& dir, const std::vector<std::string>& extra = {});

}  // namespace downloader_test
