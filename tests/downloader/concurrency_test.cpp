// Downloads that run at the same time: threads of one process, processes
// sharing a directory (also each as pid 1 of its own pid namespace), a process
// killed mid-transfer, callers waiting on the manifest cache's lock, and a
// process that exits while its threads are still downloading or hashing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "downloader/download.h"
#include "downloader/manifest_cache.h"
#include "harness.h"
#include "net/resolver_shim.h"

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
using Entry = std::shared_ptr<const CachedManifest>;
using Outcome = common::Result<std::filesystem::path, std::string>;
using Names = std::vector<std::string>;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kCache[] = ".manifest-cache.json";

json manifest_response(const json& headers = json::array()) {
  return respond(200, text_body(manifest({{"m", "a", "a.zelmodel", model_sha256("a.zelmodel")}}).dump()),
                 headers);
}

// The model answer held until `n` requests have arrived, then sent with a
// pause halfway, so that every writer's staging file exists at once.
json overlapping_model(int n) {
  json r = respond(200, model_body("a.zelmodel"));
  r["barrier"] = n;
  r["pause_after"] = json::array({32, 0.2});
  return r;
}

class ConcurrencyTest : public downloader_test::ServerSuite<ConcurrencyTest> {
 protected:
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << *start_error_;
    server_->script(json::object());  // no routes; request counts restart
    clear_manifest_slot_for_testing();
  }

  // Runs the commands at once; each must print "OK <dir>/a.zelmodel".
  void run_processes(const std::vector<std::vector<std::string>>& commands,
                     std::vector<std::string>* outputs) {
    std::vector<std::unique_ptr<Child>> children;
    for (const auto& argv : commands) {
      std::string error;
      children.push_back(Child::spawn(argv, &error));
      ASSERT_NE(children.back(), nullptr) << error;
    }
    for (auto& child : children) {
      ASSERT_TRUE(child->wait(60s)) << "a download process did not end";
      EXPECT_EQ(child->exit_status(), 0) << child->output();
      EXPECT_NE(child->output().find("OK " + (dir_ / "a.zelmodel").string() + "\n"), std::string::npos)
          << child->output();
      outputs->push_back(child->output());
    }
  }

  void expect_one_valid_file() {
    EXPECT_EQ(read_file(dir_ / "a.zelmodel"), model_bytes("a.zelmodel"));
    EXPECT_EQ(dir_.entries(), (Names{kCache, "a.zelmodel"}));
  }

  TempDir dir_;
};

TEST_F(ConcurrencyTest, TwoProcessesDownloadingOneModel) {
  write_file(dir_ / "a.zelmodel", "stale content");
  server_->script({{"/manifest.json", {manifest_response()}}, {"/a", {overlapping_model(2)}}});
  const auto command = downloader_test::probe_command(*server_, "m", dir_.path());
  std::vector<std::string> outputs;
  run_processes({command, command}, &outputs);
  EXPECT_EQ(server_->count("/a"), 2);
  expect_one_valid_file();
}

TEST_F(ConcurrencyTest, TwoProcessesWithTheSamePidInSeparateNamespaces) {
  // Each process is pid 1 of its own pid namespace: both make the same first
  // staging name in the shared directory.
  std::string error;
  auto check = Child::spawn({"unshare", "--user", "--map-root-user", "--pid", "--fork", "true"}, &error);
  if (check == nullptr || !check->wait(20s) || check->exit_status() != 0)
    GTEST_SKIP() << "unshare refused: user and pid namespaces are not available here";

  server_->script({{"/manifest.json", {manifest_response()}}, {"/a", {overlapping_model(2)}}});
  std::vector<std::string> command{"unshare", "--user", "--map-root-user", "--pid", "--fork"};
  for (const auto& arg : downloader_test::probe_command(*server_, "m", dir_.path())) command.push_back(arg);
  std::vector<std::string> outputs;
  run_processes({command, command}, &outputs);
  for (const auto& out : outputs) EXPECT_EQ(out.rfind("PID 1\n", 0), 0u) << out;
  EXPECT_EQ(server_->count("/a"), 2);
  expect_one_valid_file();
}

TEST_F(ConcurrencyTest, FourThreadsDownloadingOneModel) {
  server_->script(
      {{"/manifest.json", {manifest_response(json::array({json::array({"Cache-Control", "max-age=600"})}))}},
       {"/a", {overlapping_model(4)}}});
  const Remote remote = server_->remote();
  std::vector<Outcome> results(4, Outcome(std::string("not run")));
  std::barrier start(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[static_cast<size_t>(i)] = download_model("m", dir_.path(), remote);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), dir_ / "a.zelmodel");
  }
  // One manifest request: the others found it fresh once the lock was free.
  EXPECT_EQ(server_->count("/manifest.json"), 1);
  EXPECT_EQ(server_->count("/a"), 4);
  expect_one_valid_file();
}

// The name of the model's staging file once it appears in `dir` (empty after
// 20 s).
std::string wait_for_staging_file(const TempDir& dir) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& name : dir.entries())
      if (name.rfind("a.zelmodel.", 0) == 0) return name;
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

TEST_F(ConcurrencyTest, AProcessEndedMidTransferLeavesTheTargetAsItWas) {
  // A process stopped by a signal (a service manager's stop, a kill) cannot
  // remove its staging file; the next download of the model does.
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal);
    for (const auto& name : dir_.entries()) std::filesystem::remove(dir_ / name);
    write_file(dir_ / "a.zelmodel", "previous");
    json stalled = respond(200, model_body("a.zelmodel"));
    stalled["stall_after"] = 32;
    server_->script({{"/manifest.json", {manifest_response()}}, {"/a", {stalled}}});
    std::string error;
    auto child = Child::spawn(downloader_test::probe_command(*server_, "m", dir_.path()), &error);
    ASSERT_NE(child, nullptr) << error;
    ASSERT_TRUE(server_->wait_for_requests("/a", 1));
    // Its staging file appears with the first bytes.
    const std::string staging = wait_for_staging_file(dir_);
    ASSERT_FALSE(staging.empty());
    ASSERT_EQ(::kill(child->pid(), signal), 0);
    ASSERT_TRUE(child->wait(20s));
    EXPECT_EQ(child->exit_status(), 128 + signal);
    EXPECT_EQ(read_file(dir_ / "a.zelmodel"), "previous");
    EXPECT_EQ(dir_.entries(), (Names{kCache, "a.zelmodel", staging}));

    server_->script(
        {{"/manifest.json", {manifest_response()}}, {"/a", {respond(200, model_body("a.zelmodel"))}}});
    const auto next = download_model("m", dir_.path(), server_->remote());
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(read_file(dir_ / "a.zelmodel"), model_bytes("a.zelmodel"));
    EXPECT_EQ(dir_.entries(), (Names{kCache, "a.zelmodel"}));
  }
}

TEST_F(ConcurrencyTest, ALiveDownloadsStagingFileIsLeftAlone) {
  // A writer holds its transfer halfway, its staging file on disk, while
  // another download of the same model runs to its end; then the writer
  // finishes too.
  struct Case {
    const char* name;
    bool in_a_child_process;  // else on another thread of this process
  };
  for (const Case& c : {Case{"another process", true}, Case{"another thread", false}}) {
    SCOPED_TRACE(c.name);
    for (const auto& name : dir_.entries()) std::filesystem::remove(dir_ / name);
    clear_manifest_slot_for_testing();
    const std::string go = std::string("go-") + (c.in_a_child_process ? "process" : "thread");
    json held = respond(200, model_body("a.zelmodel"));
    held["hold_after"] = json::array({32, go});
    server_->script(
        {{"/manifest.json", {manifest_response()}}, {"/a", {held, respond(200, model_body("a.zelmodel"))}}});

    std::unique_ptr<Child> child;
    std::thread thread;
    Outcome in_thread(std::string("not run"));
    if (c.in_a_child_process) {
      std::string error;
      child = Child::spawn(downloader_test::probe_command(*server_, "m", dir_.path()), &error);
      ASSERT_NE(child, nullptr) << error;
    } else {
      thread = std::thread([&] { in_thread = download_model("m", dir_.path(), server_->remote()); });
    }
    const bool requested = server_->wait_for_requests("/a", 1);
    const std::string staging = wait_for_staging_file(dir_);

    const Outcome here = download_model("m", dir_.path(), server_->remote());
    const Names during = dir_.entries();
    server_->release(go);
    if (thread.joinable()) thread.join();
    ASSERT_TRUE(requested);
    ASSERT_FALSE(staging.empty());
    ASSERT_TRUE(here.ok()) << here.error();
    EXPECT_EQ(during, (Names{kCache, "a.zelmodel", staging}));
    if (child) {
      ASSERT_TRUE(child->wait(30s)) << "the held download did not end";
      EXPECT_NE(child->output().find("OK " + (dir_ / "a.zelmodel").string() + "\n"), std::string::npos)
          << child->output();
    } else {
      ASSERT_TRUE(in_thread.ok()) << in_thread.error();
    }
    EXPECT_EQ(server_->count("/a"), 2);
    expect_one_valid_file();
  }
}

// Two callers of the manifest cache: `first` starts a refresh the server
// holds; `second` starts while it is held and must wait for the lock.
struct TwoCallers {
  Result<Entry> first = Error::io("not run");
  Result<Entry> second = Error::io("not run");
};

TwoCallers race(ArtifactServer& server, const std::filesystem::path& dir, const Entry& first_stale,
                const Entry& second_stale, const std::string& hold) {
  TwoCallers out;
  const Remote remote = server.remote();
  std::thread first([&] { out.first = get_or_download_manifest(dir, first_stale, remote); });
  const bool arrived = server.wait_for_requests("/manifest.json", 1);
  std::thread second([&] { out.second = get_or_download_manifest(dir, second_stale, remote); });
  // Long enough for `second` to read the clock and reach the lock; the
  // outcome does not depend on it otherwise.
  std::this_thread::sleep_for(200ms);
  server.release(hold);
  first.join();
  second.join();
  EXPECT_TRUE(arrived);
  return out;
}

TEST_F(ConcurrencyTest, AWaitingCallerTakesTheRefreshThatHeldTheLock) {
  // Without `stale`: the fresh entry fetched meanwhile.
  json held = manifest_response(json::array({json::array({"Cache-Control", "max-age=600"})}));
  held["hold"] = "release-1";
  server_->script({{"/manifest.json", {held}}});
  TwoCallers plain = race(*server_, dir_.path(), nullptr, nullptr, "release-1");
  ASSERT_TRUE(plain.first.ok()) << plain.first.error().display();
  ASSERT_TRUE(plain.second.ok()) << plain.second.error().display();
  EXPECT_EQ(plain.second.value(), plain.first.value());
  EXPECT_EQ(server_->count("/manifest.json"), 1);

  // With `stale`: the entry fetched meanwhile, though it has no lifetime.
  const Entry old = plain.first.value();
  json no_lifetime = manifest_response();
  no_lifetime["hold"] = "release-2";
  server_->script({{"/manifest.json", {no_lifetime}}});
  TwoCallers refresh = race(*server_, dir_.path(), old, old, "release-2");
  ASSERT_TRUE(refresh.first.ok()) << refresh.first.error().display();
  ASSERT_TRUE(refresh.second.ok()) << refresh.second.error().display();
  EXPECT_NE(refresh.first.value(), old);
  EXPECT_EQ(refresh.first.value()->max_age, 0u);
  EXPECT_EQ(refresh.second.value(), refresh.first.value());
  EXPECT_EQ(server_->count("/manifest.json"), 1);

  // A caller whose `stale` is that very entry asks again.
  server_->script({{"/manifest.json", {manifest_response()}}});
  auto again = get_or_download_manifest(dir_.path(), refresh.first.value(), server_->remote());
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again.value(), refresh.first.value());
  EXPECT_EQ(server_->count("/manifest.json"), 1);
}

TEST_F(ConcurrencyTest, ThreadsGoOnDownloadingWhileTheProcessExits) {
  // The first thread's manifest request is held, the others wait for the
  // manifest cache's lock; the process exits meanwhile. Once the exit's
  // destructors have run, the hold ends and every thread makes its model
  // request, which is never answered. Under AddressSanitizer any object they
  // reach that the exit destroyed is reported. Then the exit gate stops the
  // requests and the rest of the exit, OpenSSL's cleanup included, runs.
  constexpr int kThreads = 8;
  json held = manifest_response(json::array({json::array({"Cache-Control", "max-age=600"})}));
  held["hold"] = "manifest";
  json silent = json::object();
  silent["no_answer"] = true;
  server_->script({{"/manifest.json", {held}}, {"/a", {silent}}});
  TempDir control;
  const auto touch = [&](const char* name) { write_file(control / name, ""); };
  const auto wait_for = [&](const char* name) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(control / name)) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  };

  std::string error;
  std::vector<std::string> argv{ZEL_DOWNLOADER_EXIT_PROBE,
                                server_->base_url(),
                                downloader_test::test_pki_dir() + "/ca.pem",
                                "m",
                                dir_.path().string(),
                                control.path().string(),
                                std::to_string(kThreads),
                                "hold"};
  auto child = Child::spawn(argv, &error);
  ASSERT_NE(child, nullptr) << error;
  EXPECT_TRUE(server_->wait_for_requests("/manifest.json", 1));
  touch("exit");
  EXPECT_TRUE(wait_for("exiting")) << "the exit handler did not run";
  server_->release("manifest");
  EXPECT_TRUE(server_->wait_for_requests("/a", kThreads)) << "not every thread made its model request";
  touch("finish");
  ASSERT_TRUE(child->wait(60s)) << "the exiting process did not end";
  EXPECT_EQ(child->exit_status(), 0) << child->output();
  EXPECT_EQ(child->output(), "exiting\n");
  EXPECT_EQ(server_->count("/manifest.json"), 1);
}

// A TCP listener on 127.0.0.1 that never answers. With `fill_backlog`, its
// queue is full: a connection attempt stays unanswered (SYN dropped).
class SilentListener {
 public:
  explicit SilentListener(bool fill_backlog) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(fd_, fill_backlog ? 0 : 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    for (int i = 0; fill_backlog && i < 3; ++i) {
      const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      open_.push_back(filler);
    }
  }
  ~SilentListener() {
    for (const int fd : open_) close(fd);
    if (fd_ >= 0) close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

  // A client connected and sent its first bytes (a TLS ClientHello), which
  // stay unanswered.
  bool client_spoke(std::chrono::milliseconds deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(deadline.count())) != 1) return false;
    const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return false;
    open_.push_back(conn);
    pollfd q{conn, POLLIN, 0};
    char byte = 0;
    return poll(&q, 1, static_cast<int>(deadline.count())) == 1 && recv(conn, &byte, 1, MSG_PEEK) == 1;
  }

  // Connection attempts to this port still waiting for an answer
  // (SYN_SENT in /proc/net/tcp), the fillers' included.
  int unanswered_attempts() const {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    int n = 0;
    char port[8];
    std::snprintf(port, sizeof port, "%04X", port_);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (remote.size() > 5 && remote.substr(remote.size() - 4) == port && state == "02") ++n;
    }
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> open_;
};

// Whether process `pid` has `path` open.
bool has_open(pid_t pid, const fs::path& path) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec) == path) return true;
  }
  return false;
}

enum class Stage { Resolving, Connecting, Handshake, AwaitingResponse, ReadingBody, Hashing };

struct ExitCase {
  const char* name;
  Stage stage;
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

const ExitCase kExitCases[] = {
    {"resolving", Stage::Resolving},      {"connecting", Stage::Connecting},
    {"tls_handshake", Stage::Handshake},  {"awaiting_response", Stage::AwaitingResponse},
    {"reading_body", Stage::ReadingBody}, {"hashing", Stage::Hashing},
};

class ExitWhileBusyTest : public ConcurrencyTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitWhileBusyTest, TheProcessExitsCleanly) {
  // Threads are inside libcurl or OpenSSL when main calls exit(0): the exit
  // gate holds the exit until they have stopped, before OpenSSL's cleanup
  // runs. Status 0, no sanitizer report, no hang.
  constexpr int kThreads = 8;
  const Stage stage = GetParam().stage;
  std::string base_url = server_->base_url();
  std::unique_ptr<SilentListener> silent;
  json stalled = json::object();
  stalled["no_answer"] = true;
  json model = stalled;
  if (stage == Stage::ReadingBody) {
    // A body that trickles in for half a minute, one TLS record a byte: the
    // threads keep reading.
    model = respond(200, json{{"spaces", 30'000}});
    model["drip"] = 1000;
  }
  server_->script({{"/manifest.json", {manifest_response()}}, {"/a", {model}}});
  if (stage == Stage::Connecting || stage == Stage::Handshake) {
    silent = std::make_unique<SilentListener>(stage == Stage::Connecting);
    ASSERT_NE(silent->port(), 0);
    base_url = silent->base_url();
  }
  if (stage == Stage::Resolving)
    base_url =
        "https://" + std::string(resolver_shim::kSlowHost) + ":" + std::to_string(server_->port()) + "/";
  if (stage == Stage::Hashing) {
    // A sparse file far larger than anything hashes in the test's time.
    std::ofstream(dir_ / "a.zelmodel").close();
    fs::resize_file(dir_ / "a.zelmodel", std::uintmax_t{64} << 30);
  }
  const int unanswered_before = silent ? silent->unanswered_attempts() : 0;

  TempDir control;
  std::vector<std::string> argv{ZEL_DOWNLOADER_EXIT_PROBE,
                                base_url,
                                downloader_test::test_pki_dir() + "/ca.pem",
                                "m",
                                dir_.path().string(),
                                control.path().string(),
                                std::to_string(kThreads)};
  std::string error;
  // Only the probe resolves through the shim (the server is already up).
  if (stage == Stage::Resolving) setenv("LD_PRELOAD", ZEL_RESOLVER_SHIM_PRELOAD, 1);
  auto child = Child::spawn(argv, &error);
  if (stage == Stage::Resolving) unsetenv("LD_PRELOAD");
  ASSERT_NE(child, nullptr) << error;

  const auto eventually = [](const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  };
  switch (stage) {
    case Stage::Resolving:  // the probe waits for a slow lookup itself
      break;
    case Stage::Connecting:
      ASSERT_TRUE(eventually([&] { return silent->unanswered_attempts() > unanswered_before; }));
      break;
    case Stage::Handshake:
      ASSERT_TRUE(silent->client_spoke(30s));
      break;
    case Stage::AwaitingResponse:
    case Stage::ReadingBody:
      ASSERT_TRUE(server_->wait_for_requests("/a", kThreads));
      break;
    case Stage::Hashing:
      ASSERT_TRUE(eventually([&] { return has_open(child->pid(), dir_ / "a.zelmodel"); }));
      break;
  }
  write_file(control / "exit", "");
  const auto exit_began = std::chrono::steady_clock::now();
  ASSERT_TRUE(child->wait(60s)) << "the exiting process did not end:\n" << child->output();
  std::printf("[ exit     ] %s: %.2f s\n", GetParam().name,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - exit_began).count());
  EXPECT_EQ(child->exit_status(), 0) << child->output();
  EXPECT_EQ(child->output(), "exiting\n");
}

INSTANTIATE_TEST_SUITE_P(Stages, ExitWhileBusyTest, ::testing::ValuesIn(kExitCases),
                         [](const ::testing::TestParamInfo<ExitCase>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace zel_model_downloader
