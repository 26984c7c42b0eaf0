// The exit gate's handler in processes that exit (exit_gate_probe.cpp): it
// runs before OpenSSL's cleanup whoever initialised OpenSSL, closes the gate,
// waits for the passes of other threads (never its own, never those of a
// parent's threads in a forked child) at most its bound, and every other exit
// handler still runs.

#include "net/exit_gate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Outcome {
  bool ended = false;  // before the deadline
  int status = -1;     // exit code, or 128 + signal
  std::string output;
  Clock::duration took{};
};

// Runs the probe in `mode`, killing it at the deadline.
Outcome run_probe(const std::string& mode, std::chrono::milliseconds deadline) {
  Outcome out;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string program = ZEL_NET_EXIT_GATE_PROBE;
  char* argv[] = {program.data(), const_cast<char*>(mode.c_str()), nullptr};
  pid_t pid = -1;
  const auto began = Clock::now();
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return out;
  }
  const auto until = began + deadline;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;  // every writer has gone: the probe has ended
    out.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // The output may close before the process has been reaped.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return out;
    }
    usleep(1000);
  }
  out.took = Clock::now() - began;
  out.ended = true;
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

struct Case {
  const char* mode;
  const char* output;
  bool within_bound;  // the exit must not be held for the whole bound
};

const Case kCases[] = {
    {"curl_first", "openssl alive\nentry refused\nlater handlers ran\n", true},
    {"openssl_first", "openssl alive\nentry refused\nlater handlers ran\n", true},
    {"gate_first", "openssl alive\nentry refused\nlater handlers ran\n", true},
    {"control", "openssl stopped\nlater handlers ran\n", true},
    {"pass_never_left", "openssl alive\nentry refused\nlater handlers ran\n", false},
    {"exit_inside_pass", "later handlers ran\n", true},
    {"fork_child", "child exited 0\nchild did not wait\nlater handlers ran\n", true},
};

class ExitGate : public ::testing::TestWithParam<Case> {};

TEST_P(ExitGate, HoldsTheExitForOthersPassesOnly) {
  const Case& c = GetParam();
  const Outcome out = run_probe(c.mode, 60s);
  ASSERT_TRUE(out.ended) << "the probe did not end:\n" << out.output;
  EXPECT_EQ(out.status, 0) << out.output;
  EXPECT_EQ(out.output, c.output);
  if (c.within_bound) {
    EXPECT_LT(out.took, net::exit_gate::kExitWait) << "the exit waited for a pass that cannot leave";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ExitGate, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.mode); });

// The program's end, announced by an interpreter's exit hook, bounds transfers that start
// afterwards by what is left of kExitWait from the first announcement; the gate stays open.
TEST(ExitGateAnnouncedEnd, BoundsLaterTransfersFromTheFirstAnnouncement) {
  const pid_t pid = fork();
  if (pid == 0) {
    // In a child: the announcement cannot be taken back.
    if (net::exit_gate::time_left_before_exit().has_value()) _exit(10);
    net::exit_gate::announce_exit();
    const auto first = net::exit_gate::time_left_before_exit();
    if (!first || *first > net::exit_gate::kExitWait || first->count() <= 0) _exit(11);
    if (!net::exit_gate::enter()) _exit(12);  // still open
    net::exit_gate::leave();
    usleep(300'000);
    net::exit_gate::announce_exit();  // does not start the bound again
    const auto later = net::exit_gate::time_left_before_exit();
    if (!later || *later > net::exit_gate::kExitWait - 250ms) _exit(13);
    _exit(0);
  }
  int status = 0;
  const auto deadline = Clock::now() + 20s;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the child did not end within 20 s";
    }
    usleep(1000);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 bounded before any announcement, 11 no bound after it, 12 the "
                                       "gate closed, 13 a second announcement restarted the bound";
}

// The time left of an announced end, in whole milliseconds: rounded up, so that a bound with
// less than a millisecond left still gives a request that millisecond (an export whose time-out
// is zero fails at once), and defined over every count of nanoseconds.
TEST(ExitGateTimeLeft, RoundsUpToWholeMilliseconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Rounding {
    const char* what;
    std::int64_t ns;
    std::int64_t ms;
  };
  const Rounding cases[] = {
      {"nothing left", 0, 0},
      {"passed by 1 ns", -1, 0},
      {"passed long ago", std::numeric_limits<std::int64_t>::min(), 0},
      {"1 ns", 1, 1},
      {"1 ns short of 1 ms", 999'999, 1},
      {"1 ms exactly", 1'000'000, 1},
      {"1 ms and 1 ns", 1'000'001, 2},
      {"the whole bound", 5'000'000'000, 5000},
      {"the whole bound and 1 ns", 5'000'000'001, 5001},
      {"the largest whole ms", kMax - kMax % 1'000'000, 9'223'372'036'854},
      {"the largest count", kMax, 9'223'372'036'855},
  };
  for (const Rounding& c : cases) {
    EXPECT_EQ(net::exit_gate::whole_ms_rounded_up(std::chrono::nanoseconds(c.ns)).count(), c.ms) << c.what;
  }
}

}  // namespace
