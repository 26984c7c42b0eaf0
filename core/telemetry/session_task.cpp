/*
 * Drives one session on the telemetry thread as a small state machine. spawn_session_task posts
 * run(), which attaches the metrics and then either ends at once or arms two waits, one for the
 * termination and one for the start delay. The waiting handlers share ownership of the task, so it
 * needs no outside owner. Both routes to the end meet in handle_termination, and finish() comes
 * last.
 */
#include "telemetry/session_task.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cstdio>

namespace telemetry {

namespace {

constexpr std::chrono::nanoseconds kMaxStartDelayBase = std::chrono::seconds(60);

// Seeded once per thread, at the first call; later sessions on that thread continue the same
// sequence.
std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  return rng;
}

// Runs on the telemetry thread only, so it needs no lock. Every phase ends on
// the first of its own completion and the termination: whichever handler the
// runtime delivers first moves the phase on, and the other finds it moved.
class SessionTask : public std::enable_shared_from_this<SessionTask> {
 public:
  SessionTask(asio::io_context& io, SessionTaskInputs inputs, TaskGuard guard)
      : io_(io), inputs_(std::move(inputs)), guard_(std::move(guard)), timer_(io) {}

  void run() {
    std::mt19937_64& rng = thread_rng();
    const std::string session_id = inputs_.session_id ? *inputs_.session_id : generate_session_id(rng);
    if (inputs_.reader && inputs_.metrics_factory) {
      MetricsIdentity identity{session_id, sdk_version_text(inputs_.sdk_version, inputs_.wrapper),
                               inputs_.model_id};
      // A null result leaves metrics_ empty, and the later steps then treat the session as one
      // without metrics.
      metrics_ = inputs_.metrics_factory(io_, identity, std::move(*inputs_.reader),
                                         std::move(inputs_.exporter_settings));
    }
    // An optional stays engaged after its value is moved out, so this drops the leftover, or the
    // unused reader when there is no factory.
    inputs_.reader.reset();
    const std::chrono::nanoseconds delay = upward_jitter(start_delay_base(inputs_.telemetry_interval_s), rng);

    // Metrics attached above still get their flush on this path, although no export loop ever
    // started.
    if (inputs_.termination->fired()) {
      handle_termination();
      return;
    }
    phase_ = Phase::StartDelay;
    inputs_.termination->wait_for_termination([self = shared_from_this()] { self->on_terminated(); });
    timer_.expires_after(delay);
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (!ec) self->on_start_delay_elapsed();
    });
  }

 private:
  enum class Phase { Starting, StartDelay, Steady, Ending };

  void on_start_delay_elapsed() {
    // Cancelling the timer cannot recall a handler already queued with success. Such a handler
    // finds the phase at Ending here; without the test it would start the export loop during the
    // final flush.
    if (phase_ != Phase::StartDelay) return;
    phase_ = Phase::Steady;
    // Without metrics the steady state only waits for the termination.
    if (metrics_) metrics_->start_export_loop(export_period(inputs_.export_interval));
  }

  void on_terminated() {
    if (phase_ == Phase::StartDelay) timer_.cancel();
    if (phase_ == Phase::Steady && metrics_) metrics_->stop_export_loop();
    handle_termination();
  }

  void handle_termination() {
    phase_ = Phase::Ending;
    // Cleared before the flush, so the owner is already refused while the final export is in
    // flight.
    inputs_.shared->processing_allowed.store(false, std::memory_order_relaxed);
    if (metrics_) {
      // Finish from a fresh handler: `done` may be called inside flush itself.
      metrics_->flush([self = shared_from_this()] { asio::post(self->io_, [self] { self->finish(); }); });
    } else {
      finish();
    }
  }

  void finish() {
    // Release the metrics and the inputs before the guard reports the task
    // finished, so that a waiting session end sees all of it gone.
    metrics_.reset();
    inputs_.termination.reset();
    inputs_.metrics_factory = nullptr;
    // As a local, the guard is destroyed at the closing brace even if handlers still hold the
    // task.
    TaskGuard guard = std::move(guard_);
  }

  asio::io_context& io_;
  SessionTaskInputs inputs_;
  TaskGuard guard_;
  asio::steady_timer timer_;
  std::unique_ptr<SessionMetrics> metrics_;
  Phase phase_ = Phase::Starting;
};

}  // namespace

void spawn_session_task(asio::io_context& io, SessionTaskInputs inputs, TaskGuard guard) {
  auto task = std::make_shared<SessionTask>(io, std::move(inputs), std::move(guard));
  asio::post(io, [task] { task->run(); });
}

std::chrono::nanoseconds start_delay_base(std::uint64_t telemetry_interval_s) {
  constexpr auto kMaxSeconds = static_cast<std::uint64_t>(60);
  // Compared before converting, since a huge count of seconds would overflow in nanoseconds.
  if (telemetry_interval_s >= kMaxSeconds) return kMaxStartDelayBase;
  return std::chrono::seconds(static_cast<std::int64_t>(telemetry_interval_s));
}

std::chrono::nanoseconds upward_jitter(std::chrono::nanoseconds d, std::mt19937_64& rng) {
  if (d.count() <= 0) return d;
  const auto n = static_cast<std::uint64_t>(d.count());
  // Dividing first keeps the product below n, so it cannot overflow. For 5 s, m is 3.75 s and the
  // delay falls between 5 and 8.75 s; below 4 ns, m is 0.
  const std::uint64_t m = 3 * (n / 4);
  std::uniform_int_distribution<std::uint64_t> extra(0, m);
  return d + std::chrono::nanoseconds(static_cast<std::int64_t>(extra(rng)));
}

std::chrono::nanoseconds export_period(std::chrono::nanoseconds export_interval) {
  // With a zero period the next tick would always be due at once.
  return export_interval.count() == 0 ? std::chrono::nanoseconds(std::chrono::seconds(60)) : export_interval;
}

std::string generate_session_id(std::mt19937_64& rng) {
  // The masks fix the version digit at 4 and the top two bits of lo at binary 10: low bits 0xABCD
  // of hi become 0x4BCD.
  const std::uint64_t hi = (rng() & 0xFFFF'FFFF'FFFF'0FFFull) | 0x0000'0000'0000'4000ull;
  const std::uint64_t lo = (rng() & 0x3FFF'FFFF'FFFF'FFFFull) | 0x8000'0000'0000'0000ull;
  // 32 hex digits, 4 hyphens and the terminating null.
  char text[37];
  std::snprintf(
      text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx", static_cast<unsigned long long>(hi >> 32),
      static_cast<unsigned long long>((hi >> 16) & 0xFFFF), static_cast<unsigned long long>(hi & 0xFFFF),
      static_cast<unsigned long long>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFF'FFFF'FFFFull));
  return text;
}

}  // namespace telemetry
