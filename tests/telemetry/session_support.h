/*
 * Lets session tests create sessions, swap their metrics and environment for a while, and watch
 * the outcome. ScopedMetrics can install a factory that stores the exporter settings in a
 * MetricsLog and has make() add an entry and return a FakeMetrics, which reports its calls back to
 * that log. Test code and session tasks meet in the log, so one mutex guards its entries and its
 * getters return copies. The scoped classes put the earlier value back on destruction, so nested
 * ones must end in reverse order.
 */
#pragma once
// Shared pieces of the session tests: polling with a deadline, a fake of the
// user-metrics seam that records what the session task asks of it, and
// counting the threads named "zel-telemetry".

#include <dirent.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/session.h"
#include "telemetry/user_metrics.h"

namespace telemetry::test {

// Polls `condition` until it holds or `limit` has passed; never a fixed sleep.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The descriptors the process holds open.
inline std::size_t open_descriptors() {
  // The descriptor opendir() uses is counted too: with only 0, 1 and 2 open the result is 4.
  // Compare two results rather than expecting a fixed number.
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] == '.' ? 0 : 1;
    closedir(d);
  }
  return n;
}

// Returns -1 when the task list cannot be opened, so that a failure is not taken for "no threads".
inline int count_telemetry_threads() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // A thread may end between the listing and this read; its name then stays empty and is not
    // counted. Linux keeps 15 characters of a thread name, enough for the 13 compared below.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "zel-telemetry") ++count;
  }
  closedir(dir);
  return count;
}

// What the session tasks asked of their metrics, per session id.
class MetricsLog {
 public:
  struct Entry {
    MetricsIdentity identity;
    std::vector<std::string> events;  // "loop <ns>", "stop", "flush"
    std::function<void()> held_flush;
  };

  explicit MetricsLog(bool hold_flush = false) : hold_flush_(hold_flush) {}

  std::optional<Entry> find(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.identity.session_id == session_id) return e;
    }
    return std::nullopt;
  }
  std::vector<Entry> all() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::vector<std::string> events(const std::string& session_id) {
    // No lock is taken here, since find() locks mutex_ and one thread must not lock a std::mutex
    // twice.
    const std::optional<Entry> e = find(session_id);
    return e ? e->events : std::vector<std::string>{};
  }
  bool has_event(const std::string& session_id, const std::string& event) {
    for (const std::string& e : events(session_id)) {
      if (e == event) return true;
    }
    return false;
  }
  std::size_t created() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  // Completes a held-back flush on the telemetry thread.
  bool release_flush(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    for (Entry& e : entries_) {
      if (e.identity.session_id == session_id && e.held_flush) {
        // asio::post() does not run the function inside this call, so it does not run under this
        // lock. The exchange empties held_flush, so a second release finds nothing and returns
        // false.
        asio::post(*io_, std::exchange(e.held_flush, nullptr));
        return true;
      }
    }
    return false;
  }

  // Defined after FakeMetrics, because creating one needs the complete class.
  std::unique_ptr<SessionMetrics> make(asio::io_context& io, const MetricsIdentity& identity,
                                       StatisticsReader reader);

  // The exporter settings the last session handed to its factory.
  std::optional<ExporterSettings> last_settings() {
    std::lock_guard lock(mutex_);
    return last_settings_;
  }
  void set_last_settings(ExporterSettings s) {
    std::lock_guard lock(mutex_);
    last_settings_ = std::move(s);
  }

 private:
  friend class FakeMetrics;
  // With hold_flush_ set, done is parked in the session's entry until release_flush(). Otherwise
  // it runs at once, even if no entry has the id. That inline call happens with mutex_ held, so
  // done must not call back into this log.
  void record(const std::string& id, std::string event, std::function<void()> done) {
    std::lock_guard lock(mutex_);
    for (Entry& e : entries_) {
      if (e.identity.session_id != id) continue;
      e.events.push_back(std::move(event));
      if (done) {
        if (hold_flush_) {
          e.held_flush = std::move(done);
          return;
        }
        break;
      }
    }
    if (done) done();  // inline, as a metrics implementation may
  }

  std::mutex mutex_;
  bool hold_flush_;
  // The io_context of the latest session made; it must still be alive when release_flush() posts
  // to it.
  asio::io_context* io_ = nullptr;
  std::vector<Entry> entries_;
  std::optional<ExporterSettings> last_settings_;
};

class FakeMetrics : public SessionMetrics {
 public:
  FakeMetrics(MetricsLog& log, std::string id, StatisticsReader reader)
      : log_(log), id_(std::move(id)), reader_(std::move(reader)) {}
  void start_export_loop(std::chrono::nanoseconds period) override {
    // The period is logged in nanoseconds: 60 s becomes "loop 60000000000".
    log_.record(id_, "loop " + std::to_string(period.count()), nullptr);
  }
  void stop_export_loop() override { log_.record(id_, "stop", nullptr); }
  void flush(std::function<void()> done) override { log_.record(id_, "flush", std::move(done)); }

 private:
  // Held by reference, so the log must outlive this object.
  MetricsLog& log_;
  std::string id_;
  StatisticsReader reader_;
};

inline std::unique_ptr<SessionMetrics> MetricsLog::make(asio::io_context& io, const MetricsIdentity& identity,
                                                        StatisticsReader reader) {
  {
    std::lock_guard lock(mutex_);
    io_ = &io;
    // Added before the FakeMetrics exists, because record() finds entries by id and an event
    // without one is not stored.
    entries_.push_back(Entry{identity, {}, nullptr});
  }
  return std::make_unique<FakeMetrics>(*this, identity.session_id, std::move(reader));
}

// Installs a metrics factory for the duration of a test.
class ScopedMetrics {
 public:
  explicit ScopedMetrics(std::shared_ptr<MetricsLog> log) {
    // The lambda holds its own shared_ptr, which keeps the log alive as long as the factory
    // exists.
    previous_ = set_user_metrics_factory([log](asio::io_context& io, const MetricsIdentity& identity,
                                               StatisticsReader reader, ExporterSettings settings) {
      log->set_last_settings(std::move(settings));
      return log->make(io, identity, std::move(reader));
    });
  }
  explicit ScopedMetrics(UserMetricsFactory factory) {
    previous_ = set_user_metrics_factory(std::move(factory));
  }
  ~ScopedMetrics() { set_user_metrics_factory(std::move(previous_)); }

 private:
  UserMetricsFactory previous_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before setenv(), which may invalidate the text getenv() points to. old_ stays without
    // a value if the variable was unset, so the destructor can tell that from an empty one.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value removes the variable for the lifetime of this object.
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

inline OpenTelemetryConfig metrics_config(std::optional<std::string> session_id, bool enable = true,
                                          std::chrono::nanoseconds interval = std::chrono::seconds(60)) {
  OpenTelemetryConfig c;
  c.enable = enable;
  c.session_id = std::move(session_id);
  c.export_interval = interval;
  return c;
}

inline TelemetrySession create(std::optional<OpenTelemetryConfig> config = std::nullopt,
                               std::string_view model_id = "model-x") {
  auto result = create_telemetry_session(model_id, std::move(config));
  if (!result) {
    // gtest's ASSERT macros need a function returning void, so a failure ends the whole process
    // here. In a forked child on Linux, run_in_child() reports that as 128 + 6 = 134.
    std::fprintf(stderr, "session creation failed: %s\n", display_text(result.error()));
    std::abort();
  }
  return std::move(result).value();
}

}  // namespace telemetry::test
