// A process whose sessions are exporting over HTTPS calls exit(0) without
// ending them (export_exit_probe.cpp): the telemetry thread is inside an
// export (waiting for a silent collector, reading an answer that never ends,
// or in the TLS handshakes of exports that follow each other closely) while
// OpenSSL's exit cleanup is due. The exit gate lets the exporter go first:
// status 0, no sanitizer report, no hang.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "otlp_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The probe in a child process, its standard output collected.
class Probe {
 public:
  explicit Probe(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Probe() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  bool started() const { return pid_ > 0; }

  // Waits for the end, collecting the output; false at the deadline (the
  // probe is then killed).
  bool wait(std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    char buf[4096];
    while (pid_ > 0) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5) == 1) {
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n > 0) {
          output_.append(buf, static_cast<size_t>(n));
          continue;
        }
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) output_.append(buf, static_cast<size_t>(n));
        return true;
      }
      if (Clock::now() > until) return false;
    }
    return true;
  }
  int status() const { return status_; }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  std::string output_;
};

// The exports one endpoint may have in flight; the others wait for a slot.
constexpr int kInFlightPerEndpoint = 8;

struct Case {
  const char* name;
  const char* collector_mode;
  int interval_ms;  // between a session's exports
  int sessions;
};

const Case kCases[] = {
    {"silent_collector", "never", 60'000, 4},  // the exporter waits, libcurl idle
    {"endless_answer", "drip", 60'000, 4},     // the exporter reads TLS records all the time
    {"reconnecting", "close", 5, 4},           // every export a new connection and TLS handshake
    // Most exports wait for a slot when the exit begins.
    {"full_queue", "never", 60'000, 5 * kInFlightPerEndpoint},
};

class ExportExit : public ::testing::TestWithParam<Case> {};

TEST_P(ExportExit, TheProcessExitsCleanly) {
  const int sessions = GetParam().sessions;
  otlp_test::Collector::Options o;
  o.mode = GetParam().collector_mode;
  o.tls_cert = "server";
  std::string error;
  auto collector = otlp_test::Collector::start(o, &error);
  ASSERT_TRUE(collector) << error;
  collector->set_https(true);
  char control[] = "/tmp/zel_export_exit_XXXXXX";
  ASSERT_NE(mkdtemp(control), nullptr);

  Probe probe({ZEL_TELEMETRY_EXPORT_EXIT_PROBE, collector->url(),
               test_support::fixtures_dir("test_pki") + "/ca.pem", control, std::to_string(sessions),
               std::to_string(GetParam().interval_ms)});
  ASSERT_TRUE(probe.started());
  const auto in_flight = static_cast<std::size_t>(std::min(sessions, kInFlightPerEndpoint));
  EXPECT_TRUE(collector->wait_for(in_flight, 30s)) << "the first exports did not reach the collector";
  std::fclose(std::fopen((std::string(control) + "/exit").c_str(), "w"));
  const auto exit_began = Clock::now();
  ASSERT_TRUE(probe.wait(60s)) << "the exiting process did not end:\n" << probe.output();
  std::printf("[ exit     ] %s: %.2f s\n", GetParam().name,
              std::chrono::duration<double>(Clock::now() - exit_began).count());
  EXPECT_EQ(probe.status(), 0) << probe.output();
  EXPECT_EQ(probe.output(), "exiting\n");
  std::system((std::string("rm -rf ") + control).c_str());
}

INSTANTIATE_TEST_SUITE_P(Collectors, ExportExit, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
