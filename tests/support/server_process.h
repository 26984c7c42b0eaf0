#pragma once
// A test server in a child process (typically a Python script on 127.0.0.1).
//
// The child must print one line "PORT <n>" on its standard output once it
// listens, and nothing else there afterwards (log to a file or stderr).
// Everything has a deadline: a child that does not announce its port in time,
// or does not end when asked, fails the test instead of hanging it.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

class ServerProcess {
 public:
  // Starts argv[0] (searched on PATH) with argv, plus `env` entries
  // ("NAME=value") added to this process's environment. Returns null, with
  // the reason in *error, when it cannot start or announce a port in time.
  static std::unique_ptr<ServerProcess> start(const std::vector<std::string>& argv,
                                              std::chrono::milliseconds deadline, std::string* error,
                                              const std::vector<std::string>& env = {});

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // SIGTERM, then SIGKILL after `grace`; reaps the child. Idempotent. Returns
  // false when the child had to be killed.
  bool stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

  // SIGKILL at once (a server that dies abruptly); reaps the child.
  void kill_now();

 private:
  ServerProcess(pid_t pid, int stdout_fd, int port) : pid_(pid), stdout_fd_(stdout_fd), port_(port) {}
  pid_t pid_;
  int stdout_fd_;
  int port_;
};

// The Python interpreter of the tests (/usr/bin/python3 unless ZEL_PYTHON is set).
std::string test_python();

// A directory of the test's fixtures: $ZEL_FIXTURES/<name>.
std::string fixtures_dir(const std::string& name);

// A path under the source tree: $ZEL_SOURCE_DIR/<relative>.
std::string source_path(const std::string& relative);

}  // namespace test_support
