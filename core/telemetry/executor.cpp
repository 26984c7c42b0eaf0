#include "telemetry/executor.h"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>

namespace telemetry {

namespace {

thread_local bool tls_on_telemetry_thread = false;

// The stack of a thread started without a size of its own elsewhere in the
// system, rather than the process's main-thread limit.
constexpr std::size_t kTelemetryThreadStackBytes = std::size_t{2} << 20;

// One-slot hand-over of the telemetry thread's runtime to the starting
// thread: the runtime, or null when it could not be built. It lives on the
// starting thread's stack; the telemetry thread sends exactly once, under the
// lock, and never touches it afterwards.
class StartChannel {
 public:
  void send(asio::io_context* io) {
    std::lock_guard lock(mutex_);
    io_ = io;
    sent_ = true;
    sent_signal_.notify_one();
  }
  asio::io_context* receive() {
    std::unique_lock lock(mutex_);
    sent_signal_.wait(lock, [this] { return sent_; });
    return io_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable sent_signal_;
  bool sent_ = false;
  asio::io_context* io_ = nullptr;
};

void* telemetry_thread_main(void* arg) {
  auto* start = static_cast<StartChannel*>(arg);
  pthread_setname_np(pthread_self(), "zel-telemetry");
  tls_on_telemetry_thread = true;

  asio::io_context* io = nullptr;
  try {
    io = new asio::io_context();
    // A timer brings up the reactor (event queue, wake-up and timer
    // descriptors) now, so that a failure shows here and not in a task.
    asio::steady_timer probe(*io);
  } catch (...) {
    delete io;
    start->send(nullptr);
    return nullptr;
  }
  auto work = asio::make_work_guard(*io);
  start->send(io);
  for (;;) io->run();  // the work guard keeps run() from ever returning
}

// The set-once cell. Guarded by g_mutex, which fork() holds across the fork
// (see on_fork_child), so a child never inherits a start half done.
constinit std::mutex g_mutex;
constinit bool g_filled = false;
constinit bool g_atfork_registered = false;
constinit SharedTelemetryExecutor* g_executor = nullptr;
constinit std::optional<TelemetryError> g_error;

void fork_prepare() { g_mutex.lock(); }
void fork_parent() { g_mutex.unlock(); }

}  // namespace

struct ExecutorAccess {
  static void fork_child() { SharedTelemetryExecutor::on_fork_child(); }
};

namespace {
void fork_child() { ExecutorAccess::fork_child(); }
}  // namespace

const char* display_text(TelemetryError error) {
  switch (error) {
    case TelemetryError::ThreadSpawnFailed:
      return "Could not spawn telemetry thread";
    case TelemetryError::BackendCreationFailed:
      return "Could not create telemetry backend";
  }
  return "Could not spawn telemetry thread";
}

const char* debug_text(TelemetryError error) {
  switch (error) {
    case TelemetryError::ThreadSpawnFailed:
      return "ThreadSpawnFailed";
    case TelemetryError::BackendCreationFailed:
      return "BackendCreationFailed";
  }
  return "ThreadSpawnFailed";
}

void PendingTasks::session_ended(std::atomic<std::uint8_t>& task_state) {
  std::lock_guard lock(mutex_);
  if (task_state.load(std::memory_order_relaxed) == kTaskRunning) {
    task_state.store(kTaskAwaited, std::memory_order_relaxed);
    ++count_;
  }
}

void PendingTasks::task_finished(std::atomic<std::uint8_t>& task_state) {
  std::lock_guard lock(mutex_);
  const std::uint8_t old = task_state.load(std::memory_order_relaxed);
  task_state.store(kTaskFinished, std::memory_order_relaxed);
  if (old == kTaskAwaited && --count_ == 0) all_finished_.notify_all();
}

void PendingTasks::wait_until_none() {
  std::unique_lock lock(mutex_);
  all_finished_.wait(lock, [this] { return count_ == 0; });
}

std::uint64_t PendingTasks::count() {
  std::lock_guard lock(mutex_);
  return count_;
}

bool SharedTelemetryExecutor::on_telemetry_thread() { return tls_on_telemetry_thread; }

SharedTelemetryExecutor::Global SharedTelemetryExecutor::global() {
  std::lock_guard lock(g_mutex);
  if (!g_atfork_registered) {
    g_atfork_registered = pthread_atfork(fork_prepare, fork_parent, fork_child) == 0;
  }
  if (!g_filled) {
    const Global started = start();
    g_executor = started.executor;
    g_error = started.error;
    g_filled = true;
  }
  return Global{g_executor, g_error};
}

SharedTelemetryExecutor::Global SharedTelemetryExecutor::start() {
  StartChannel channel;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return Global{nullptr, TelemetryError::ThreadSpawnFailed};
  pthread_attr_setstacksize(&attr, kTelemetryThreadStackBytes);
  pthread_t thread;
  const int spawned = pthread_create(&thread, &attr, telemetry_thread_main, &channel);
  pthread_attr_destroy(&attr);
  if (spawned != 0) return Global{nullptr, TelemetryError::ThreadSpawnFailed};
  asio::io_context* io = channel.receive();
  pthread_detach(thread);
  if (io == nullptr) return Global{nullptr, TelemetryError::ThreadSpawnFailed};
  return Global{new SharedTelemetryExecutor(io), std::nullopt};
}

void SharedTelemetryExecutor::on_fork_child() {
  // Only the forking thread exists in the child. The parent's executor stays
  // allocated (its sessions may still be referenced) but its thread is gone:
  // mark it so that inherited sessions end without waiting for it, and let
  // the child's first creation start an executor of its own. A remembered
  // start failure stays remembered.
  if (g_executor != nullptr) {
    g_executor->orphaned_.store(true, std::memory_order_relaxed);
    g_executor = nullptr;
    g_filled = false;
  }
  g_mutex.unlock();
}

}  // namespace telemetry
