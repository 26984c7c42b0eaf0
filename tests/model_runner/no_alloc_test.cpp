// The audio-path operations of the runners allocate nothing once the runner is built.

#include <gtest/gtest.h>

#include <complex>
#include <utility>
#include <vector>

#include "model_runner/loaded_model.h"
#include "model_runner/runners/enhancement_runner.h"
#include "model_runner/runtime_model.h"
#include "model_runner/spectrum_history.h"
#include "model_runner/test_container.h"
#include "support/alloc_counter.h"

namespace {

TEST(NoAllocation, HistoryShiftAndPassthroughRunner) {
  test_container::LoadedModel loaded(test_container::build({}));
  ASSERT_TRUE(loaded.ok());
  auto built = model_runner::RuntimeModel::from_model(loaded.model());
  ASSERT_TRUE(built.ok());
  auto* runner = built.value().get<model_runner::EnhancementModelInterface>();
  std::vector<std::complex<float>> frame(481, {1.0f, -1.0f});
  // Room for real and imaginary parts of 481 bins over five frames, 2 * 481 * 5 = 4810 floats,
  // matching the bin and frame counts passed to shift_history.
  std::vector<float> history(2 * 481 * 5);

  // Counting starts after the model, runner and vectors exist, so their own allocations stay out
  // of the total.
  alloc_counter::arm();
  for (int hop = 0; hop < 10; ++hop) {
    (void)runner->process(frame);
    model_runner::shift_history(history, 481, 5, frame);
  }
  // Reset comes before disarm, so it is held to the same rule.
  runner->reset();
  EXPECT_EQ(alloc_counter::disarm(), 0u);
}

}  // namespace
