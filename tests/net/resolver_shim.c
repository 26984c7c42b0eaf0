/* A test-only name resolver that is slow for one name, preloaded (LD_PRELOAD) into the tests that
 * check every HTTPS time limit against it (see resolver_shim.h for the test side).
 *
 *   "slow.zel.test"  answers after 30 s (or the delay a test sets), with 127.0.0.1
 *   any other name   the C library's getaddrinfo, unchanged
 *
 * libcurl resolves on a thread of its own and calls getaddrinfo through the global scope, so the
 * preloaded definition below is the one it reaches (a sanitizer runtime preloaded before it
 * forwards to it from its own interceptor). The counters tell a test whether its request really
 * waited on this resolver, and when a lookup left behind has ended.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <stdatomic.h>
#include <string.h>
#include <time.h>

#define SHIM_API __attribute__((visibility("default")))

static const char kSlowName[] = "slow.zel.test";

static atomic_long delay_ms = 30000;
static atomic_long slow_lookups; /* begun */
static atomic_long slow_answers; /* ended */

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

SHIM_API long zel_resolver_shim_slow_lookups(void) { return atomic_load(&slow_lookups); }
SHIM_API long zel_resolver_shim_slow_answers(void) { return atomic_load(&slow_answers); }
/* For the lookups that begin afterwards. */
SHIM_API void zel_resolver_shim_set_delay_ms(long ms) { atomic_store(&delay_ms, ms); }

SHIM_API int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                         struct addrinfo** res) {
  const getaddrinfo_fn real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  if (real == NULL) return EAI_SYSTEM;
  if (node == NULL || strcmp(node, kSlowName) != 0) return real(node, service, hints, res);
  atomic_fetch_add(&slow_lookups, 1);
  const long ms = atomic_load(&delay_ms);
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  const int rc = real("127.0.0.1", service, hints, res);
  atomic_fetch_add(&slow_answers, 1);
  return rc;
}
