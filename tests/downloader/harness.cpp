/*
 * Runs the scripted artifact server and other child processes for the tests, and builds the JSON
 * used to script the server. Tests and server talk through files in one temporary directory:
 * script() puts a numbered script there, release() creates a marker file, and requests() reads
 * back a log, keeping the lines that bear the current number. start() creates that directory and
 * the process, so a server object comes from there. wait_for_requests() and Child::wait() poll
 * every 5 ms against a steady-clock deadline rather than block.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace downloader_test {

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    path_ = fs::temp_directory_path() / ("zel-downloader-test-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory returns false when the name is already taken, so a collision draws another
    // number and the directory is sure to be new.
    if (fs::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // A file that cannot be opened reads as the empty string, not as an error; requests() relies on
  // this before the log exists.
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string test_pki_dir() { return test_support::fixtures_dir("test_pki"); }

std::string test_ca_pem() { return read_file(test_pki_dir() + "/ca.pem"); }

namespace {

const json& models_index() {
  // Parsed once, on first use; later calls return the same object.
  static const json index =
      json::parse(read_file(test_support::fixtures_dir("downloader_models") + "/models.json"));
  return index;
}

}  // namespace

std::string model_bytes(const std::string& name) {
  return read_file(test_support::fixtures_dir("downloader_models") + "/" + name);
}

std::string model_sha256(const std::string& name) { return models_index().at(name).at("sha256"); }

json manifest(const std::vector<Entry>& entries) {
  json models = json::object();
  for (const Entry& e : entries) {
    // Entries with the same id share one model object, so v7 and v8 of "m" end up side by side
    // under its "versions". A repeated id and version keeps the later entry.
    if (!models.contains(e.id)) models[e.id] = json{{"versions", json::object()}};
    models[e.id]["versions"][e.version] =
        json{{"file", e.file}, {"filename", e.filename}, {"checksum", e.checksum}};
  }
  return json{{"models", models}};
}

json respond(int status, json body, json headers) {
  json r = json::object();
  r["status"] = status;
  // A null body leaves the key out altogether instead of writing "body": null.
  if (!body.is_null()) r["body"] = std::move(body);
  r["headers"] = std::move(headers);
  return r;
}

json text_body(const std::string& text) { return json{{"text", text}}; }

json model_body(const std::string& name) { return json{{"model", name}}; }

std::unique_ptr<ArtifactServer> ArtifactServer::start(const ServerOptions& options, std::string* error) {
  // The constructor is private, so make_unique cannot be used here. On a failed start this pointer
  // also removes the work directory.
  std::unique_ptr<ArtifactServer> server(new ArtifactServer);
  server->work_ = std::make_unique<TempDir>();
  std::vector<std::string> argv{test_support::test_python(),
                                test_support::source_path("tests/downloader/artifact_server.py"),
                                "--pki",
                                test_pki_dir(),
                                "--work",
                                server->work_->path().string(),
                                "--cert",
                                options.cert,
                                "--models",
                                test_support::fixtures_dir("downloader_models")};
  if (options.plain) argv.emplace_back("--plain");
  if (options.big > 0) {
    argv.emplace_back("--big");
    argv.push_back(std::to_string(options.big));
  }
  server->process_ = test_support::ServerProcess::start(argv, std::chrono::seconds(30), error);
  if (!server->process_) return nullptr;
  // Puts an empty script in place as generation 1, so script.json exists before a test sets its
  // own routes.
  server->script(json::object());
  return server;
}

int ArtifactServer::plain_port() const { return std::atoi(read_file(work_->path() / "plain_port").c_str()); }

std::string ArtifactServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port()) + "/"; }

zel_model_downloader::Remote ArtifactServer::remote() const {
  zel_model_downloader::Remote r;
  r.base_url = base_url();
  r.roots_pem = test_ca_pem();
  r.manifest_timeout = std::chrono::seconds(10);
  r.connect_timeout = std::chrono::seconds(10);
  r.low_speed_time = std::chrono::seconds(10);
  return r;
}

void ArtifactServer::script(const json& routes, bool stall_handshake) {
  json s = json::object();
  // The new number is what restarts the request counts: requests() drops log lines of earlier
  // generations, and the log itself is left alone.
  s["gen"] = ++generation_;
  if (stall_handshake) s["handshake"] = "stall";
  s["routes"] = routes;
  const fs::path tmp = work_->path() / "script.json.tmp";
  write_file(tmp, s.dump());
  // Renaming within one directory replaces the old script in a single step, so a reader finds
  // either the whole old script or the whole new one, never half of the JSON.
  fs::rename(tmp, work_->path() / "script.json");
}

// The signal is the existence of the file; its content is empty.
void ArtifactServer::release(const std::string& name) { write_file(work_->path() / name, ""); }

bool ArtifactServer::wait_for_requests(const std::string& path, int n,
                                       std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The count is tested before the clock, so requests that have already arrived succeed even with
  // a zero deadline. More than n requests also satisfy the wait.
  while (count(path) < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<json> ArtifactServer::requests() const {
  std::vector<json> out;
  std::string log = read_file(work_->path() / "requests.jsonl");
  // Keeps the text up to the last newline: a log of one full line followed by half a record yields
  // one request now and the other on a later call. With no newline at all everything is dropped,
  // so json::parse never sees a partial record.
  log.erase(log.rfind('\n') == std::string::npos ? 0 : log.rfind('\n') + 1);  // a line still being written
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    json r = json::parse(line);
    if (r.value("gen", -1) == generation_) out.push_back(std::move(r));
  }
  return out;
}

int ArtifactServer::count(const std::string& path) const {
  const auto all = requests();
  return static_cast<int>(
      std::count_if(all.begin(), all.end(), [&](const json& r) { return r["path"] == path; }));
}

std::optional<std::string> ArtifactServer::header(const json& request, const std::string& name) {
  for (const auto& h : request["headers"]) {
    std::string n = h[0];
    // The logged name alone is lowered, so `name` has to be passed in lower case: "etag" finds a
    // logged "ETag".
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    if (n == name) return h[1].get<std::string>();
  }
  return std::nullopt;
}

json ArtifactServer::big() const { return json::parse(read_file(work_->path() / "big.json")); }

void ArtifactServer::stop() { process_->stop(); }

void clear_proxy_environment() {
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                           "NO_PROXY", "no_proxy"})
    unsetenv(name);
}

std::unique_ptr<Child> Child::spawn(const std::vector<std::string>& argv, std::string* error) {
  int fds[2];
  // Close-on-exec keeps both pipe ends from leaking into the child. The copy that dup2 makes on
  // standard output does not carry the flag, so that one stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    return nullptr;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The list must end in a null pointer. The pointers before it borrow from argv, which outlives
  // the call, and argv must hold at least the program name.
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up its write end; otherwise the pipe would never reach end of file after the
  // child is gone.
  close(fds[1]);
  // posix_spawnp returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    close(fds[0]);
    *error = std::string("spawn ") + argv[0] + ": " + std::strerror(rc);
    return nullptr;
  }
  return std::unique_ptr<Child>(new Child(pid, fds[0]));
}

Child::~Child() {
  // Kills before closing, because kill_now() still drains the pipe. It does nothing for a child
  // already reaped.
  kill_now();
  if (fd_ >= 0) close(fd_);
}

namespace {

// The resident memory of process `pid` in KiB, 0 when it cannot be read.
std::uint64_t resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // For a line such as "VmRSS:   1234 kB" the offset 6 skips the label, and strtoull skips the
    // blanks and stops before the unit, giving 1234.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace

void Child::drain() {
  char buf[4096];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // A zero timeout means this returns at once when nothing is waiting, so the caller's deadline
    // holds even for a silent child.
    if (poll(&p, 1, 0) <= 0) return;
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return;
    output_.append(buf, static_cast<size_t>(n));
  }
}

bool Child::wait(std::chrono::milliseconds deadline, std::uint64_t max_rss_kib) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (pid_ > 0) {
    // Draining on every round keeps a talkative child from blocking on a full pipe and so never
    // exiting.
    drain();
    // Memory is sampled about every 5 ms, so a shorter peak can go unseen. An unreadable value
    // counts as 0 and never trips the limit.
    if (max_rss_kib > 0 && resident_kib(pid_) > max_rss_kib) {
      killed_for_memory_ = true;
      kill_now();
      return false;
    }
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An exit with code 3 gives 3; death by signal 9 gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Marks the child as reaped, so that no later kill can reach an unrelated process given the
      // same pid. The drain that follows collects what was written between the last round and the
      // exit.
      pid_ = -1;
      drain();
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) {
      kill_now();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Child::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Blocking is fine here: SIGKILL cannot be caught or ignored. The wait also reaps the child, so
  // no zombie stays behind.
  int status = 0;
  waitpid(pid_, &status, 0);
  status_ = 128 + SIGKILL;
  pid_ = -1;
  drain();
}

std::vector<std::string> probe_command(const ArtifactServer& server, const std::string& model_id,
                                       const fs::path& dir, const std::vector<std::string>& extra) {
  std::vector<std::string> argv{ZEL_DOWNLOADER_PROBE, server.base_url(), test_pki_dir() + "/ca.pem", model_id,
                                dir.string()};
  // Extra arguments follow the four fixed ones, whose order is positional.
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

}  // namespace downloader_test
