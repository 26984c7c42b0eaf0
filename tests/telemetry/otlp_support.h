/*
 * Turns encoded request bytes into plain structs that tests can query, and runs a collector whose
 * stored requests can be read back. decode_request() sends the body through protoc, builds a Node
 * tree from the printed text with parse_text(), and copies the wanted fields into Request and
 * Metric. Collector reads its directory afresh at each query, so count() and wait_for() see new
 * arrivals without sharing memory with the process. Trouble with protoc throws, while a collector
 * that cannot start gives a null pointer.
 */
#pragma once
// Decoding our OTLP requests with an independent decoder (protoc and
// tests/telemetry/otlp_metrics.proto), and a collector process that stores
// every request it receives (otlp_collector.py).

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"

namespace otlp_test {

// A file that cannot be opened gives an empty string, just as an empty file does.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `protoc <args>` over `input` (a deadline ends a hung protoc); returns
// its standard output, or throws with the command's failure.
inline std::string run_protoc(const std::string& args, const std::string& input) {
  // mkstemp() replaces the X characters in place, so this must be a writable array. The input goes
  // through a file because popen() gives a pipe in one direction only.
  char path[] = "/tmp/zel_otlp_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  // A short write counts as a failure, or protoc would be given a cut-off request.
  const bool written = write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  close(fd);
  if (!written) throw std::runtime_error("cannot write the protoc input");
  const std::string proto_dir = test_support::source_path("tests/telemetry");
  // --decode_raw works without a schema; --decode and --encode need one to look up the message
  // type.
  const std::string schema =
      args == "--decode_raw" ? "" : " --proto_path=" + proto_dir + " otlp_metrics.proto";
  // Standard error joins the output so that protoc's own message reaches the exception below. When
  // the deadline passes, timeout exits with a non-zero status and the call throws.
  const std::string command = "timeout 60 protoc " + args + schema + " < " + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  if (pipe != nullptr) {
    char buffer[4096];
    // The pipe is read to its end before pclose() waits for the command. Appending by length keeps
    // zero bytes, which the output of --encode may hold.
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  }
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  // Removed before the status is checked, so a failing protoc leaves no input file behind.
  unlink(path);
  if (status != 0) throw std::runtime_error("protoc " + args + " failed: " + out);
  return out;
}

// Polls `condition` until it holds or `limit` has passed.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // The condition is tested before the clock, so it gets one try even with a limit of zero, and
  // another after the last sleep.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline constexpr char kRequestType[] = "zel_test.otlp.ExportMetricsServiceRequest";

inline std::string protoc_decode(const std::string& body) {
  return run_protoc(std::string("--decode=") + kRequestType, body);
}

// One node of protoc's text output: "name: value" or "name { ... }".
struct Node {
  std::string name;
  std::string value;  // unquoted and unescaped for strings
  // Filled for a block, while value is filled for a scalar line. Siblings may share a name, as a
  // repeated field is printed once per element.
  std::vector<Node> children;

  // Gives the first child of that name, or null. The pointer leads into children, so it holds only
  // while this node lives and its children do not change.
  const Node* child(const std::string& n) const {
    for (const Node& c : children) {
      if (c.name == n) return &c;
    }
    return nullptr;
  }
  std::vector<const Node*> all(const std::string& n) const {
    std::vector<const Node*> out;
    for (const Node& c : children) {
      if (c.name == n) out.push_back(&c);
    }
    return out;
  }
  // A missing child and an empty value both give an empty string; child() tells them apart.
  std::string at(const std::string& n) const {
    const Node* c = child(n);
    return c ? c->value : std::string();
  }
};

inline std::string unquote(const std::string& v) {
  // Numbers, booleans and enum names are printed without quotes and pass through unchanged.
  if (v.size() < 2 || v.front() != '"') return v;
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] != '\\') {
      out.push_back(v[i]);
      continue;
    }
    const char e = v[++i];
    if (e >= '0' && e <= '7') {
      int code = 0;
      // Up to three octal digits make one byte: \303 is 3 * 64 + 0 * 8 + 3 = 195, or C3.
      for (int k = 0; k < 3 && i < v.size() - 1 && v[i] >= '0' && v[i] <= '7'; ++k)
        code = code * 8 + (v[i++] - '0');
      // The digit loop ends one past the last digit and the outer loop steps once more, so one
      // step is taken back.
      --i;
      out.push_back(static_cast<char>(code));
    } else {
      out.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
    }
  }
  return out;
}

inline Node parse_text(const std::string& text) {
  Node root;
  // The path from the root to the innermost open block. The pointers stay valid because only the
  // innermost node's children grow, and none of those is on the stack at that moment.
  std::vector<Node*> stack{&root};
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    line = line.substr(first);
    if (line == "}") {
      stack.pop_back();
    } else if (line.size() > 2 && line.compare(line.size() - 2, 2, " {") == 0) {
      stack.back()->children.push_back(Node{line.substr(0, line.size() - 2), {}, {}});
      stack.push_back(&stack.back()->children.back());
    } else {
      // The first colon and space end the name, so a value may contain the same pair. Newlines
      // inside strings are printed as escapes, so a field stays on one line.
      const std::size_t colon = line.find(": ");
      stack.back()->children.push_back(Node{line.substr(0, colon), unquote(line.substr(colon + 2)), {}});
    }
  }
  return root;
}

struct Metric {
  std::string description;
  std::string unit;
  std::string kind;   // "gauge" or "sum"
  std::string value;  // as protoc prints it
  bool is_double = false;
  std::string temporality;  // sums only
  bool monotonic = false;   // sums only
  std::uint64_t start = 0;
  std::uint64_t time = 0;
  std::vector<std::pair<std::string, std::string>> attributes;
  // The value, times and attributes come from the first point only; this count lets a test notice
  // further ones.
  std::size_t data_points = 0;
};

struct Request {
  std::vector<std::pair<std::string, std::string>> resource;
  std::vector<std::string> scopes;
  std::vector<std::string> order;  // metric names as exported
  std::map<std::string, Metric> metrics;
  std::size_t resource_metrics = 0;

  // Throws on an unknown name, so a test fails with that name instead of comparing defaults. The
  // reference is valid as long as the Request lives.
  const Metric& at(const std::string& name) const {
    const auto it = metrics.find(name);
    if (it == metrics.end()) throw std::runtime_error("no metric " + name);
    return it->second;
  }
  bool has(const std::string& name) const { return metrics.count(name) != 0; }
};

// Keeps order and repeated keys, which a map would lose. A value that is not a string comes out as
// empty text.
inline std::vector<std::pair<std::string, std::string>> attributes_of(const Node& n) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Node* a : n.all("attributes")) {
    const Node* v = a->child("value");
    out.emplace_back(a->at("key"), v ? v->at("string_value") : "<no value>");
  }
  return out;
}

inline Request decode_request(const std::string& body) {
  const Node root = parse_text(protoc_decode(body));
  Request r;
  const auto rms = root.all("resource_metrics");
  // Only the first block is decoded below; the count shows whether there were more.
  r.resource_metrics = rms.size();
  if (rms.empty()) return r;
  if (const Node* res = rms[0]->child("resource")) r.resource = attributes_of(*res);
  for (const Node* sm : rms[0]->all("scope_metrics")) {
    const Node* scope = sm->child("scope");
    r.scopes.push_back(scope ? scope->at("name") : "");
    for (const Node* m : sm->all("metrics")) {
      Metric out;
      out.description = m->at("description");
      out.unit = m->at("unit");
      const Node* data = m->child("gauge");
      out.kind = "gauge";
      if (data == nullptr) {
        data = m->child("sum");
        out.kind = "sum";
      }
      if (data == nullptr) throw std::runtime_error("metric without data");
      // A gauge has neither field, so the temporality stays empty and monotonic false.
      out.temporality = data->at("aggregation_temporality");
      out.monotonic = data->at("is_monotonic") == "true";
      const auto points = data->all("data_points");
      out.data_points = points.size();
      if (!points.empty()) {
        const Node& p = *points[0];
        // The presence of the field decides, not its value: "as_double: 0" is still a double.
        out.is_double = p.child("as_double") != nullptr;
        out.value = out.is_double ? p.at("as_double") : p.at("as_int");
        // std::stoull throws on empty text, so a point without a time fails here.
        out.start = std::stoull(p.at("start_time_unix_nano"));
        out.time = std::stoull(p.at("time_unix_nano"));
        out.attributes = attributes_of(p);
      }
      const std::string name = m->at("name");
      r.order.push_back(name);
      // For a repeated name the map keeps the last metric, while order lists the name each time.
      r.metrics[name] = out;
    }
  }
  return r;
}

// One request the collector received.
struct Received {
  std::string path;
  double arrival = 0.0;  // Unix seconds
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Names are compared without regard to case, as HTTP requires. The first match wins, and the
  // marker text tells a missing header from an empty one.
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return "<absent>";
  }
  std::size_t count(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& h : headers) n += strcasecmp(h.first.c_str(), name.c_str()) == 0 ? 1 : 0;
    return n;
  }
};

// otlp_collector.py in a child process, storing requests in a fresh directory.
class Collector {
 public:
  struct Options {
    std::string mode = "ok";
    int delay_ms = 0;
    int port = 0;
    std::string tls_cert;  // empty: plain HTTP
    bool tls1_1 = false;
  };

  // The error pointer must not be null. https_ is not set here, so even with a tls_cert url()
  // gives http until set_https(true) is called.
  static std::unique_ptr<Collector> start(const Options& options, std::string* error) {
    char dir[] = "/tmp/zel_collector_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      *error = "mkdtemp failed";
      return nullptr;
    }
    std::vector<std::string> argv{test_support::test_python(),
                                  test_support::source_path("tests/telemetry/otlp_collector.py"),
                                  "--out",
                                  dir,
                                  "--mode",
                                  options.mode,
                                  "--delay-ms",
                                  std::to_string(options.delay_ms),
                                  "--port",
                                  std::to_string(options.port)};
    if (!options.tls_cert.empty()) {
      argv.insert(argv.end(),
                  {"--tls-dir", test_support::fixtures_dir("test_pki"), "--cert", options.tls_cert});
      if (options.tls1_1) argv.push_back("--tls1_1");
    }
    auto process = test_support::ServerProcess::start(argv, std::chrono::seconds(20), error);
    if (!process) return nullptr;
    // The constructor is private, which rules out std::make_unique.
    return std::unique_ptr<Collector>(new Collector(std::move(process), dir));
  }

  // The process is stopped first so that it cannot write into the directory while it is being
  // removed.
  ~Collector() {
    process_->stop();
    std::system(("rm -rf " + dir_).c_str());
  }

  int port() const { return process_->port(); }
  std::string url(const std::string& path = "/v1/metrics", const std::string& host = "127.0.0.1") const {
    const std::string scheme = https_ ? "https" : "http";
    return scheme + "://" + host + ":" + std::to_string(port()) + path;
  }
  void set_https(bool https) { https_ = https; }
  // Stored requests stay readable afterwards, since only the destructor removes the directory.
  void stop() { process_->stop(); }

  // Every complete request so far, in arrival order.
  std::vector<Received> requests() const {
    std::vector<std::string> stems;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // Six characters of stem and five of ".head" make 11. The body is read without a check of
        // its own, so it must be complete once its .head file is there.
        if (name.size() == 11 && name.compare(6, 5, ".head") == 0) stems.push_back(name.substr(0, 6));
      }
      closedir(d);
    }
    // readdir() promises no order. The stems have equal length, so zero-padded numbers sorted as
    // text are in numeric order.
    std::sort(stems.begin(), stems.end());
    std::vector<Received> out;
    for (const std::string& stem : stems) {
      Received r;
      std::istringstream head(read_file(dir_ + "/" + stem + ".head"));
      std::string line;
      while (std::getline(head, line)) {
        if (line.rfind("path ", 0) == 0) r.path = line.substr(5);
        if (line.rfind("arrival ", 0) == 0) r.arrival = std::stod(line.substr(8));
        if (line.rfind("header ", 0) == 0) {
          // In "header Accept: x" the name starts at 7 and the colon is at 13, giving a name of 13
          // - 7 = 6 characters and a value from 15 on.
          const std::size_t colon = line.find(": ", 7);
          r.headers.emplace_back(line.substr(7, colon - 7), line.substr(colon + 2));
        }
      }
      r.body = read_file(dir_ + "/" + stem + ".body");
      out.push_back(std::move(r));
    }
    return out;
  }

  std::size_t count() const { return requests().size(); }

  // Polls until at least `n` requests arrived; false after `limit`.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  Collector(std::unique_ptr<test_support::ServerProcess> process, std::string dir)
      : process_(std::move(process)), dir_(std::move(dir)) {}
  std::unique_ptr<test_support::ServerProcess> process_;
  std::string dir_;
  bool https_ = false;
};

}  // namespace otlp_test
