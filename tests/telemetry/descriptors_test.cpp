// The descriptors a process holds for its telemetry sessions do not grow with
// the number of sessions: every exporter works on the one telemetry loop and
// shares one pool of connections, which keeps only a few idle ones. (A
// session used to hold a socket pair of its own for its whole life.)

#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "otlp_support.h"
#include "session_support.h"

namespace telemetry {
namespace {

using otlp_test::Collector;

constexpr std::size_t kSessions = 200;
// What 200 sessions may hold beyond one session: the pool's idle connections
// and some slack for connections the collector is still closing.
constexpr std::size_t kExtraBound = 16;

struct Case {
  const char* name;
  const char* start_delay_s;  // ZEL_TELEMETRY_INTERVAL
  bool exports_first;         // every session exports once before the count
};

const Case kCases[] = {
    {"live sessions still in their start delay", "1000", false},
    {"live sessions that have each exported once", "0", true},
};

TEST(TelemetryDescriptors, StayBoundedWhateverTheNumberOfSessions) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const std::unique_ptr<Collector> collector = Collector::start({}, &error);
    ASSERT_NE(collector, nullptr) << error;
    test::ScopedEnv endpoint("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", collector->url().c_str());
    test::ScopedEnv delay("ZEL_TELEMETRY_INTERVAL", c.start_delay_s);
    std::vector<TelemetrySession> sessions;
    sessions.reserve(kSessions);

    // One session at a time, each export received before the next session
    // starts: the collector's small listen queue never overflows.
    const auto add_session = [&] {
      sessions.push_back(test::create(test::metrics_config("fd-" + std::to_string(sessions.size()))));
      return !c.exports_first || collector->wait_for(sessions.size());
    };
    ASSERT_TRUE(add_session());
    // The count settles once the first request's connection is back in the pool.
    std::size_t with_one = test::open_descriptors();
    test::eventually([&] {
      const std::size_t now = test::open_descriptors();
      const bool settled = now == with_one;
      with_one = now;
      return settled;
    });

    while (sessions.size() < kSessions) ASSERT_TRUE(add_session()) << sessions.size();
    std::size_t with_all = 0;
    const bool bounded = test::eventually([&] {
      with_all = test::open_descriptors();
      return with_all <= with_one + kExtraBound;
    });
    EXPECT_TRUE(bounded) << "1 session: " << with_one << " descriptors; " << kSessions
                         << " sessions: " << with_all;
    // Refused at once, the final exports end quickly.
    collector->stop();
    sessions.clear();
  }
}

}  // namespace
}  // namespace telemetry
