// Every stop message of the runners, verbatim, from one table.

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <limits>
#include <vector>

#include "model_runner/spectrum_history.h"

namespace {

using C = std::complex<float>;

struct StopCase {
  const char* name;
  std::function<void()> action;
  const char* message;
};

TEST(ModelRunnerDeathTest, StopMessages) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<StopCase> cases = {
      {"history shorter than bins x frames",
       [] {
         std::vector<float> h(5);
         const std::vector<C> f(3);
         model_runner::shift_history(h, 3, 2, f);
       },
       "^mid > len\n"},
      {"bins x frames overflows",
       [] {
         std::vector<float> h(8);
         const std::vector<C> f(1);
         model_runner::shift_history(h, std::numeric_limits<std::size_t>::max() / 2, 4, f);
       },
       "^mid > len\n"},
      {"zero frames",
       [] {
         std::vector<float> h(8);
         const std::vector<C> f(1);
         model_runner::shift_history(h, 3, 0, f);
       },
       "^chunk size must be non-zero\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.action(), c.message);
  }
}

}  // namespace
