#include "telemetry/user_metrics.h"

#include <pthread.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <mutex>

#include "telemetry/instruments.h"
#include "telemetry/otlp_encoder.h"

namespace telemetry {

namespace {
std::mutex g_factory_mutex;
UserMetricsFactory g_factory = make_user_metrics;

// fork() holds the mutex across the fork, so a child never inherits it locked.
void lock_factory() { g_factory_mutex.lock(); }
void unlock_factory() { g_factory_mutex.unlock(); }
void register_fork_handlers() {
  static const bool registered = pthread_atfork(lock_factory, unlock_factory, unlock_factory) == 0;
  (void)registered;
}

std::uint64_t unix_now_ns() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}
}  // namespace

UserMetricsFactory set_user_metrics_factory(UserMetricsFactory factory) {
  register_fork_handlers();
  std::lock_guard lock(g_factory_mutex);
  std::swap(g_factory, factory);
  return factory;
}

UserMetricsFactory user_metrics_factory() {
  register_fork_handlers();
  std::lock_guard lock(g_factory_mutex);
  return g_factory;
}

// Everything runs on the thread of `io`, so nothing here needs a lock. Asio
// handlers hold the core weakly: one that runs after the metrics are gone
// finds nothing and does nothing.
struct UserMetrics::Core : std::enable_shared_from_this<Core> {
  using Clock = std::chrono::steady_clock;

  Core(asio::io_context& context, const MetricsIdentity& identity, StatisticsReader statistics,
       std::unique_ptr<OtlpHttpExporter> http)
      : io(context),
        reader(std::move(statistics)),
        encoder(identity),
        exporter(std::move(http)),
        start_time_unix_nano(unix_now_ns()),
        tick_timer(context) {}

  // The metric callback, then the request for everything recorded so far.
  std::shared_ptr<const std::string> collect() {
    if (const StatisticsSnapshot* snapshot = reader.read_new()) record_snapshot(*snapshot, state);
    auto request = std::make_shared<std::string>();
    encoder.encode(state, start_time_unix_nano, unix_now_ns(), *request);
    return request;
  }

  void collect_and_export(std::function<void()> done) {
    std::shared_ptr<const std::string> batch = collect();
    pending_batch = batch;
    exporter->send(std::move(batch),
                   [weak = weak_from_this(), sent = pending_batch, done = std::move(done)](bool ok) {
                     const std::shared_ptr<Core> self = weak.lock();
                     if (!self) return;
                     if (ok && self->pending_batch == sent) self->pending_batch.reset();
                     done();
                   });
  }

  void start_loop(std::chrono::nanoseconds p) {
    stop_loop();
    period = p;
    looping = true;
    next_tick = Clock::now();  // the first tick is due at once
    wait_for_tick();
  }

  void wait_for_tick() {
    tick_timer.expires_at(next_tick);
    tick_timer.async_wait([weak = weak_from_this(), loop = loop_generation](const std::error_code& ec) {
      const std::shared_ptr<Core> self = weak.lock();
      if (ec || !self || !self->looping || self->loop_generation != loop) return;
      self->collect_and_export([weak, loop] {
        const std::shared_ptr<Core> s = weak.lock();
        if (!s || !s->looping || s->loop_generation != loop) return;
        // A fixed schedule: ticks that fell due during a long export are
        // already past and fire at once, one after the other.
        s->next_tick += s->period;
        s->wait_for_tick();
      });
    });
  }

  void stop_loop() {
    looping = false;
    ++loop_generation;
    tick_timer.cancel();
    exporter->cancel();  // the batch in flight stays in pending_batch
  }

  void flush(std::function<void()> done) {
    stop_loop();
    std::shared_ptr<const std::string> batch = std::exchange(pending_batch, nullptr);
    auto then = [weak = weak_from_this(), done = std::move(done)](bool) mutable {
      const std::shared_ptr<Core> self = weak.lock();
      if (self) {
        self->collect_and_export(std::move(done));
      } else {
        done();
      }
    };
    if (batch) {
      exporter->send(std::move(batch), std::move(then));  // the result does not matter
    } else {
      asio::post(io, [then = std::move(then)]() mutable { then(false); });
    }
  }

  asio::io_context& io;
  StatisticsReader reader;
  MetricsState state;
  OtlpMetricsEncoder encoder;
  std::unique_ptr<OtlpHttpExporter> exporter;
  const std::uint64_t start_time_unix_nano;
  // The last collected batch whose export has not succeeded.
  std::shared_ptr<const std::string> pending_batch;

  asio::steady_timer tick_timer;
  std::chrono::nanoseconds period{0};
  Clock::time_point next_tick;
  bool looping = false;
  std::uint64_t loop_generation = 0;
};

common::Result<std::unique_ptr<UserMetrics>, ExporterError> UserMetrics::create(
    asio::io_context& io, const MetricsIdentity& identity, StatisticsReader reader,
    ExporterSettings settings) {
  try {
    auto exporter = OtlpHttpExporter::create(io, std::move(settings));
    if (!exporter) return exporter.error();
    auto core = std::make_shared<Core>(io, identity, std::move(reader), std::move(exporter).value());
    return std::unique_ptr<UserMetrics>(new UserMetrics(std::move(core)));
  } catch (...) {
    return ExporterError::OutOfResources;  // memory or descriptors: a session without metrics
  }
}

UserMetrics::~UserMetrics() { core_->stop_loop(); }

void UserMetrics::start_export_loop(std::chrono::nanoseconds period) { core_->start_loop(period); }

void UserMetrics::stop_export_loop() { core_->stop_loop(); }

void UserMetrics::flush(std::function<void()> done) { core_->flush(std::move(done)); }

void UserMetrics::collect_and_export(std::function<void()> done) {
  core_->collect_and_export(std::move(done));
}

std::unique_ptr<SessionMetrics> make_user_metrics(asio::io_context& io, const MetricsIdentity& identity,
                                                  StatisticsReader reader, ExporterSettings settings) {
  auto metrics = UserMetrics::create(io, identity, std::move(reader), std::move(settings));
  if (!metrics) return nullptr;  // the session runs without metrics, silently
  return std::move(metrics).value();
}

}  // namespace telemetry
