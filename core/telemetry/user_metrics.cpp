#include "telemetry/user_metrics.h"

#include <pthread.h>

#include <mutex>

namespace telemetry {

namespace {
std::mutex g_factory_mutex;
UserMetricsFactory g_factory;  // none yet: sessions run without metrics

// fork() holds the mutex across the fork, so a child never inherits it locked.
void lock_factory() { g_factory_mutex.lock(); }
void unlock_factory() { g_factory_mutex.unlock(); }
void register_fork_handlers() {
  static const bool registered = pthread_atfork(lock_factory, unlock_factory, unlock_factory) == 0;
  (void)registered;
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

}  // namespace telemetry
