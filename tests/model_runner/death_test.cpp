// Every stop message of the runners, verbatim, from one table.

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <limits>
#include <vector>

#include "model_runner/enhancement_runner.h"
#include "model_runner/loaded_model.h"
#include "model_runner/spectrum_history.h"
#include "model_runner/storage_sizes.h"
#include "model_runner/test_container.h"

namespace {

using C = std::complex<float>;
using model_runner::ModelArch;

// An enhancement runner over a storage that holds `arch` without a network, as no builder
// would make it: the runner's own checks must stop the process.
void run_enhancement(ModelArch arch, std::size_t frames, bool reset) {
  test_container::LoadedModel loaded(test_container::build({}));
  auto storage = model_runner::ModelStorage::for_arch({}, 2 * 4 * 3, arch, {});
  model_runner::EnhancementRunner runner(loaded.model(), std::move(*storage), 4, frames);
  std::vector<C> frame(4);
  if (reset) {
    runner.reset();
  } else {
    (void)runner.process(frame);
  }
}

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
    {"enhancement runner over an analysis network", [] { run_enhancement(ModelArch::SondrelCrnn, 3, false); },
     "^internal error: entered unreachable code: EnhancementRunner new was created with "
     "either a Dfn or FastEnhancer model\n"},
    {"enhancement runner reset over a VAD network", [] { run_enhancement(ModelArch::DfnVad, 3, true); },
     "^internal error: entered unreachable code: EnhancementRunner new was created with "
     "valid enhancement model\n"},
    {"enhancement runner with a zero frame count",
     [] { run_enhancement(ModelArch::DeepFilterNet, 0, false); }, "^chunk size must be non-zero\n"},
    {"enhancement runner with a history too short",
     [] { run_enhancement(ModelArch::FastEnhancer, 7, false); }, "^mid > len\n"},
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's allocator reports huge requests itself
    {"history that can be sized but not allocated",
     [] {
       (void)model_runner::ModelStorage::for_arch({}, model_runner::kMaxHistoryElements,
                                                  ModelArch::Passthrough, {});
     },
     "^memory allocation failed\n"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.action(), c.message);
  }
}

}  // namespace
