/*
 * Runs a server as a child process and learns its port from the first line it prints. start()
 * spawns the child with its standard output on a pipe, reads that line against a deadline, and
 * hands pid and pipe to a ServerProcess, which owns both until stop(), kill_now() or the
 * destructor ends the child. A pid_ of -1 marks a child already dealt with, which makes further
 * calls harmless. The free functions at the end resolve test paths from environment variables,
 * with fallbacks.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Polls every 5 ms, and a successful waitpid also reaps the child. ECHILD means there is no such
// child left to wait for and counts as exited. The child is checked before the clock, so even an
// expired deadline gets one look.
bool wait_for_exit(pid_t pid, Clock::time_point until) {
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::unique_ptr<ServerProcess> ServerProcess::start(const std::vector<std::string>& argv,
                                                    std::chrono::milliseconds deadline, std::string* error,
                                                    const std::vector<std::string>& env) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 puts on its standard
  // output does not inherit the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const auto& e : env) env_strings.push_back(e);
  std::vector<char*> envp;
  // Pointers are taken only once env_strings is complete, because growing the vector can move the
  // strings.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this write end open, read() below would not see end-of-file when the
  // child exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    *error = std::string("spawn ") + argv[0] + ": " + std::strerror(rc);
    return nullptr;
  }

  // Read up to the first newline, within the deadline.
  std::string line;
  // One fixed end point for the whole loop, so output arriving in small pieces does not extend the
  // wait.
  const auto until = Clock::now() + deadline;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      *error = "no port announced within the deadline";
      break;
    }
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      *error = "server ended before announcing its port";
      break;
    }
    line.append(buf, static_cast<size_t>(n));
  }
  int port = 0;
  // atoi stops at the newline: "PORT 8080\n" gives 8080. A line without the prefix leaves 0, which
  // is refused below.
  if (line.rfind("PORT ", 0) == 0) port = std::atoi(line.c_str() + 5);
  // Ownership passes before the port is checked, so the failure path can use stop() to reap the
  // child and close the pipe.
  std::unique_ptr<ServerProcess> server(new ServerProcess(pid, fds[0], port));
  if (port <= 0) {
    // A reason recorded in the loop is more precise and is kept.
    if (error->empty()) *error = "unexpected first line: " + line;
    server->stop(std::chrono::milliseconds(1000));
    return nullptr;
  }
  return server;
}

ServerProcess::~ServerProcess() { stop(); }

bool ServerProcess::stop(std::chrono::milliseconds grace) {
  // kill() treats zero and negative pids as groups of processes, so they must not reach it.
  if (pid_ <= 0) return true;
  bool clean = true;
  ::kill(pid_, SIGTERM);
  if (!wait_for_exit(pid_, Clock::now() + grace)) {
    ::kill(pid_, SIGKILL);
    wait_for_exit(pid_, Clock::now() + std::chrono::seconds(10));
    clean = false;
  }
  pid_ = -1;
  // Closed only after the wait, since a child writing to a pipe without a reader would get
  // SIGPIPE.
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
  return clean;
}

void ServerProcess::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait_for_exit(pid_, Clock::now() + std::chrono::seconds(10));
  pid_ = -1;
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
}

std::string test_python() {
  const char* p = std::getenv("ZEL_PYTHON");
  // An empty ZEL_PYTHON counts as unset.
  return p != nullptr && *p != '\0' ? p : "/usr/bin/python3";
}

std::string fixtures_dir(const std::string& name) {
  const char* root = std::getenv("ZEL_FIXTURES");
  return std::string(root != nullptr ? root : "fixtures") + "/" + name;
}

std::string source_path(const std::string& relative) {
  const char* root = std::getenv("ZEL_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/" + relative;
}

}  // namespace test_support
