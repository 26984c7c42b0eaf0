// The whole pipeline against mutated model files.
//
// Every file of a mutant directory (written by gen_mutants.py: valid models of every network kind
// and structured mutations of them, with valid framing and checksums) is loaded from a buffer and
// run a few hops through every handle the C interface makes of it (processor with its contexts,
// VAD, analyzer pair), each file in a child process with a deadline. A refusal is fine; a process
// stop, a sanitizer report, a missed deadline, a status outside the one a call may answer or a
// non-finite output from finite input fails the test.
//
//   ZEL_MUTANTS=DIR          the directory (default: the build's fixture $ZEL_FIXTURES/mutants)
//   ZEL_MUTANT_JOBS=N        children at a time (default: 2)
//   ZEL_MUTANT_DEADLINE=S    seconds one file may take (default: 60)
//
// scripts/mutate.sh generates a larger set with another seed and runs this test over it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/npy.h"
#include "zel.h"

namespace {

// A child works through a run of files and reports each on its stderr, between the library's
// own output: "@@mutant start N" before file N, "@@mutant done N CODE" after it. CODE is kOk plus
// the bits of what could run, or a failure code.
constexpr int kOk = 32;
constexpr int kLoaded = 1;
constexpr int kProcessorRan = 2;
constexpr int kVadRan = 4;
constexpr int kAnalyzerRan = 8;
constexpr int kNonFinite = 100;
constexpr int kUnexpectedStatus = 101;

// One progress line; a code below 0 starts the file.
void report(std::size_t index, int code) {
  char line[96];
  const int n = code < 0 ? std::snprintf(line, sizeof line, "\n@@mutant start %zu\n", index)
                         : std::snprintf(line, sizeof line, "\n@@mutant done %zu %d\n", index, code);
  std::fflush(stderr);
  if (write(STDERR_FILENO, line, static_cast<std::size_t>(n)) < 0) _exit(2);
}

// The file being worked on, for fail().
std::size_t g_current = 0;

// A failed check ends the child: its handles are in no state to go on with.
[[noreturn]] void fail(int code, const char* what, ZelErrorCode status = 0) {
  std::fprintf(stderr, "%s (status %u)\n", what, status);
  report(g_current, code);
  _exit(0);
}

void expect_status(ZelErrorCode status, std::initializer_list<ZelErrorCode> allowed, const char* call) {
  for (ZelErrorCode a : allowed) {
    if (status == a) return;
  }
  fail(kUnexpectedStatus, call, status);
}

void expect_finite(const float* x, std::size_t n, const char* what) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i])) fail(kNonFinite, what);
  }
}

// Finite test audio: noise of a few levels with stretches of silence.
std::vector<float> audio(std::size_t n, unsigned seed) {
  std::vector<float> x(n);
  std::uint32_t state = 0x9e3779b9u ^ seed;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    const float u = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    const std::size_t stretch = i / 997 % 4;
    x[i] = stretch == 3 ? 0.0f : u * (stretch == 0 ? 1.6f : stretch == 1 ? 0.2f : 0.01f);
  }
  return x;
}

struct Config {
  std::uint32_t rate;
  std::size_t block;
  bool variable;
};

// The configurations a handle is initialised with: the model's own rate and hop where a caller
// would take them, and a rate and block size that do not match the model.
std::vector<Config> configs(const ZelModelHandle* model) {
  std::uint32_t native = 0;
  expect_status(zel_model_get_optimal_sample_rate(model, &native), {0}, "optimal sample rate");
  const std::uint32_t rate = native >= 8000 && native <= 192000 ? native : 48000;
  std::size_t block = 0;
  const ZelErrorCode status = zel_model_get_optimal_block_size(model, rate, &block);
  expect_status(status, {0, 100}, "optimal block size");
  if (status != 0 || block == 0 || block > 8192) block = 480;
  return {{rate, block, false}, {44100, 300, true}};
}

// Samples that carry at least a few model hops at this configuration.
std::size_t samples_for(const ZelModelHandle* model, const Config& c) {
  std::size_t hop = 0;
  if (zel_model_get_optimal_block_size(model, c.rate, &hop) != 0 || hop == 0) hop = c.block;
  hop = std::min<std::size_t>(hop, 1 << 16);
  return std::max<std::size_t>(4 * hop, 2 * c.block) / c.block * c.block + c.block;
}

bool run_processor(const ZelModelHandle* model) {
  ZelProcessorHandle* p = nullptr;
  const ZelErrorCode created = zel_processor_create(&p, model, nullptr);
  expect_status(created, {0, 105}, "zel_processor_create");
  if (created != 0) return false;
  ZelProcessorContextHandle* context = nullptr;
  expect_status(zel_processor_context_create(&context, p), {0}, "zel_processor_context_create");
  ZelEnergyVadContextHandle* energy = nullptr;
  bool ran = false;
  for (const Config& c : configs(model)) {
    const ZelErrorCode init = zel_processor_initialize(p, c.rate, c.block, c.variable);
    expect_status(init, {0, 4}, "zel_processor_initialize");
    if (init != 0) continue;
    const std::vector<float> input = audio(samples_for(model, c), c.rate);
    std::size_t call = 0;
    for (std::size_t pos = 0; pos < input.size(); pos += c.block, ++call) {
      if (call == 2 && energy == nullptr) {
        expect_status(zel_energy_vad_context_create(&energy, p), {0, 105}, "zel_energy_vad_context_create");
      }
      if (call == 3) (void)zel_processor_context_set_parameter(context, ZelProcessorParameter_Bypass, 1.0f);
      if (call == 4) {
        (void)zel_processor_context_set_parameter(context, ZelProcessorParameter_Bypass, 0.0f);
        (void)zel_processor_context_set_parameter(context, ZelProcessorParameter_EnhancementLevel, 0.4f);
      }
      if (call == 5) (void)zel_processor_context_reset(context);
      const std::size_t n = std::min(c.block - (c.variable ? call % 3 : 0), input.size() - pos);
      std::vector<float> x(input.begin() + static_cast<std::ptrdiff_t>(pos),
                           input.begin() + static_cast<std::ptrdiff_t>(pos + n));
      const ZelErrorCode status = zel_processor_process(p, x.data(), x.size());
      if (!c.variable && n != c.block) {
        expect_status(status, {5}, "zel_processor_process (short block)");
        continue;
      }
      expect_status(status, {0}, "zel_processor_process");
      expect_finite(x.data(), x.size(), "processor output");
      ran = true;
    }
  }
  zel_energy_vad_context_destroy(energy);
  zel_processor_context_destroy(context);
  zel_processor_destroy(p);
  return ran;
}

bool run_vad(const ZelModelHandle* model) {
  ZelVadHandle* vad = nullptr;
  const ZelErrorCode created = zel_vad_create(&vad, model, nullptr);
  expect_status(created, {0, 105}, "zel_vad_create");
  if (created != 0) return false;
  ZelVadContextHandle* context = nullptr;
  expect_status(zel_vad_context_create(&context, vad), {0}, "zel_vad_context_create");
  bool ran = false;
  for (const Config& c : configs(model)) {
    const ZelErrorCode init = zel_vad_initialize(vad, c.rate, c.block, c.variable);
    expect_status(init, {0, 4}, "zel_vad_initialize");
    if (init != 0) continue;
    const std::vector<float> input = audio(samples_for(model, c), c.rate + 1);
    for (std::size_t pos = 0; pos + c.block <= input.size(); pos += c.block) {
      expect_status(zel_vad_process(vad, input.data() + pos, c.block), {0}, "zel_vad_process");
      float probability = 0.0f;
      expect_status(zel_vad_context_get_raw_vad_probability(context, &probability), {0}, "raw probability");
      expect_finite(&probability, 1, "speech probability");
      ran = true;
    }
  }
  zel_vad_context_destroy(context);
  zel_vad_destroy(vad);
  return ran;
}

bool run_analyzer(const ZelModelHandle* model) {
  ZelCollectorHandle* collector = nullptr;
  ZelAnalyzerHandle* analyzer = nullptr;
  const ZelErrorCode created = zel_analyzer_pair_create(&collector, &analyzer, model);
  expect_status(created, {0, 105}, "zel_analyzer_pair_create");
  if (created != 0) return false;
  bool ran = false;
  for (const Config& c : configs(model)) {
    const ZelErrorCode init = zel_collector_initialize(collector, c.rate, c.block, c.variable);
    expect_status(init, {0, 4}, "zel_collector_initialize");
    if (init != 0) continue;
    const std::vector<float> input = audio(samples_for(model, c), c.rate + 2);
    for (std::size_t pos = 0; pos + c.block <= input.size(); pos += c.block) {
      expect_status(zel_collector_buffer(collector, input.data() + pos, c.block), {0},
                    "zel_collector_buffer");
    }
    ZelAnalysisResult result{};
    const ZelErrorCode analysed = zel_analyzer_analyze_buffered(analyzer, &result);
    // 7: a model whose frame bounds its input can never meet answers every analysis so.
    expect_status(analysed, {0, 7}, "zel_analyzer_analyze_buffered");
    if (analysed == 0) {
      expect_finite(&result.risk_score, sizeof result / sizeof(float), "analysis scores");
      ran = true;
    }
    expect_status(zel_analyzer_reset(analyzer), {0}, "zel_analyzer_reset");
  }
  zel_collector_destroy(collector);
  zel_analyzer_destroy(analyzer);
  return ran;
}

// The child's work on one file: the bits of what could run.
int exercise(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The model keeps pointing into the buffer: one 64-byte aligned block, freed after the model.
  auto* buffer = static_cast<std::uint8_t*>(std::aligned_alloc(64, (bytes.size() + 64) / 64 * 64));
  std::memcpy(buffer, bytes.data(), bytes.size());
  ZelModelHandle* model = nullptr;
  const ZelErrorCode loaded = zel_model_create_from_buffer(&model, buffer, bytes.size());
  expect_status(loaded, {0, 100, 101}, "zel_model_create_from_buffer");
  int mask = 0;
  if (loaded == 0) {
    mask = kLoaded;
    if (run_processor(model)) mask |= kProcessorRan;
    if (run_vad(model)) mask |= kVadRan;
    if (run_analyzer(model)) mask |= kAnalyzerRan;
    zel_model_destroy(model);
  }
  std::free(buffer);
  return mask;
}

struct Entry {
  std::string file;
  std::string base;
  std::string mutations;
};

std::vector<Entry> read_manifest(const std::string& dir) {
  std::ifstream in(dir + "/manifest.json");
  if (!in) return {};
  const nlohmann::json manifest = nlohmann::json::parse(in);
  std::vector<Entry> entries;
  for (const auto& f : manifest.at("files")) {
    std::string mutations;
    for (const auto& m : f.at("mutations"))
      mutations += (mutations.empty() ? "" : "; ") + m.get<std::string>();
    entries.push_back({f.at("file"), f.at("base"), mutations});
  }
  return entries;
}

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return static_cast<std::size_t>(std::strtoull(v, nullptr, 10));
}

// One child over the files [begin, end), seen from the parent.
struct Child {
  pid_t pid = -1;
  int fd = -1;  // the child's stderr
  std::size_t end = 0;
  std::size_t next = 0;                // first file not yet reported done
  std::optional<std::size_t> current;  // file started and not done
  std::chrono::steady_clock::time_point started;
  std::string line;  // incomplete line
  std::string text;  // what the current file printed
  bool killed = false;
};

Child spawn(const std::string& dir, const std::vector<Entry>& entries, std::size_t begin, std::size_t end) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    for (std::size_t i = begin; i < end; ++i) {
      g_current = i;
      report(i, -1);
      report(i, kOk + exercise(dir + "/" + entries[i].file));
    }
    _exit(0);
  }
  close(fds[1]);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  Child c;
  c.pid = pid;
  c.fd = fds[0];
  c.end = end;
  c.next = begin;
  return c;
}

struct Tally {
  std::map<int, std::size_t> outcomes;  // bits of what ran -> files
  std::vector<std::string> failures;
};

void record_failure(Tally& tally, const Entry& e, const std::string& what, const std::string& text) {
  tally.failures.push_back(e.file + " [" + e.base + ": " + e.mutations + "]: " + what + "\n" +
                           text.substr(0, 3000));
}

// Takes in what the child wrote: progress lines and the text of the current file.
void take(Child& c, const std::vector<Entry>& entries, Tally& tally, const char* data, std::size_t n) {
  c.line.append(data, n);
  std::size_t pos = 0;
  for (std::size_t nl; (nl = c.line.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    const std::string line = c.line.substr(pos, nl - pos);
    std::size_t index = 0;
    int code = 0;
    if (std::sscanf(line.c_str(), "@@mutant start %zu", &index) == 1) {
      c.current = index;
      c.started = std::chrono::steady_clock::now();
      c.text.clear();
    } else if (std::sscanf(line.c_str(), "@@mutant done %zu %d", &index, &code) == 2) {
      if (code >= kOk && code < kOk + 16) {
        ++tally.outcomes[code - kOk];
      } else {
        record_failure(tally, entries[index], code == kNonFinite ? "non-finite output" : "unexpected status",
                       c.text);
      }
      c.current.reset();
      c.next = index + 1;
    } else if (c.text.size() < 16384) {
      c.text += line + "\n";
    }
  }
  c.line.erase(0, pos);
}

TEST(Mutation, EveryMutantIsRefusedOrRunsCleanly) {
  const char* dir_env = std::getenv("ZEL_MUTANTS");
  const std::string dir = dir_env != nullptr ? dir_env : support::fixture_path("mutants");
  const std::vector<Entry> entries = read_manifest(dir);
  ASSERT_FALSE(entries.empty()) << "no manifest.json in " << dir;
  const std::size_t jobs = std::max<std::size_t>(env_size("ZEL_MUTANT_JOBS", 2), 1);
  const auto deadline = std::chrono::seconds(env_size("ZEL_MUTANT_DEADLINE", 60));
  constexpr std::size_t kRun = 64;  // files per child

  const auto began = std::chrono::steady_clock::now();
  std::vector<std::pair<std::size_t, std::size_t>> queue;  // runs still to start, last first
  for (std::size_t b = entries.size(); b > 0;) {
    const std::size_t a = b > kRun ? b - kRun : 0;
    queue.emplace_back(a, b);
    b = a;
  }
  Tally tally;
  std::vector<Child> running;
  while (!queue.empty() || !running.empty()) {
    while (running.size() < jobs && !queue.empty()) {
      running.push_back(spawn(dir, entries, queue.back().first, queue.back().second));
      queue.pop_back();
    }
    std::vector<pollfd> fds;
    for (const Child& c : running) fds.push_back({c.fd, POLLIN, 0});
    (void)poll(fds.data(), fds.size(), 100);
    for (auto it = running.begin(); it != running.end();) {
      Child& c = *it;
      char buf[8192];
      ssize_t got = 0;
      while ((got = read(c.fd, buf, sizeof buf)) > 0)
        take(c, entries, tally, buf, static_cast<std::size_t>(got));
      if (!c.killed && c.current && std::chrono::steady_clock::now() - c.started > deadline) {
        kill(c.pid, SIGKILL);
        c.killed = true;
      }
      int status = 0;
      if (waitpid(c.pid, &status, WNOHANG) != c.pid) {
        ++it;
        continue;
      }
      while ((got = read(c.fd, buf, sizeof buf)) > 0)
        take(c, entries, tally, buf, static_cast<std::size_t>(got));
      close(c.fd);
      if (c.current) {
        // It died inside a file: that file failed; the rest of its run goes to a new child.
        const std::string what = c.killed              ? "missed the deadline"
                                 : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                       : "exit " + std::to_string(WEXITSTATUS(status));
        record_failure(tally, entries[*c.current], what, c.text);
        c.next = *c.current + 1;
      }
      if (c.next < c.end) queue.emplace_back(c.next, c.end);
      it = running.erase(it);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  std::size_t loaded = 0, processor = 0, vad = 0, analyzer = 0;
  for (const auto& [mask, n] : tally.outcomes) {
    if (mask & kLoaded) loaded += n;
    if (mask & kProcessorRan) processor += n;
    if (mask & kVadRan) vad += n;
    if (mask & kAnalyzerRan) analyzer += n;
  }
  std::printf(
      "mutation: %zu files in %.1f s with %zu jobs: %zu loaded, %zu ran a processor, %zu a VAD, "
      "%zu an analyzer pair; %zu failed\n",
      entries.size(), seconds, jobs, loaded, processor, vad, analyzer, tally.failures.size());
  for (const std::string& f : tally.failures) ADD_FAILURE() << f;
}

}  // namespace
