// A telemetry thread that cannot start. The failure is remembered for the
// whole process, so this executable holds only this sequence.
//
// With every file descriptor of the process taken, the telemetry thread
// cannot build its runtime (its event queue and wake-up descriptors).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <system_error>
#include <vector>

#include "telemetry/session.h"

namespace telemetry {
namespace {

std::optional<TelemetryError> creation_error() {
  auto result = create_telemetry_session("model", std::nullopt);
  if (!result) return result.error();
  return std::nullopt;
}

// The UBSan build checks dynamic types through a cache and, on a miss,
// probes memory with a pipe, which fails without free descriptors. Running
// the same runtime code once beforehand fills that cache.
void warm_up_runtime_types() {
  asio::io_context io;
  asio::steady_timer timer(io);
  try {
    throw std::system_error(std::error_code(EMFILE, std::system_category()), "warm-up");
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EMFILE);
  }
}

TEST(TelemetryStart, FailureIsRememberedForEveryLaterCreation) {
  warm_up_runtime_types();
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit low = original;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);

  const std::optional<TelemetryError> first = creation_error();

  for (int fd : taken) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);

  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, TelemetryError::ThreadSpawnFailed);
  EXPECT_STREQ(display_text(*first), "Could not spawn telemetry thread");
  // The cause is gone, the failure stays: no second start is attempted.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(creation_error(), TelemetryError::ThreadSpawnFailed);
  EXPECT_EQ(SharedTelemetryExecutor::global().executor, nullptr);
}

}  // namespace
}  // namespace telemetry
