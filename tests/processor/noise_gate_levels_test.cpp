// The noise gate's two thresholds, from both sides: a closed gate opens only above the open level
// (-35 dBFS), an open gate closes only once its envelope falls below the close level (-40 dBFS).
// Between the two the gate keeps whatever state it is in.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "processor/noise_gate.h"

namespace {

using processor::NoiseGate;

constexpr std::uint32_t kRate = 8000;

// `n` samples of magnitude `level`, alternating in sign.
std::vector<float> steady(float level, std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = i % 2 == 0 ? level : -level;
  return x;
}

struct LevelCase {
  const char* name;
  bool opened_before;  // a loud stretch opens the gate first
  float level;         // then two seconds at this magnitude
  bool open_after;
};

TEST(NoiseGate, HysteresisBetweenTheTwoLevels) {
  const LevelCase cases[] = {
      {"closed, below the close level", false, 0.0099f, false},
      {"closed, just above the close level", false, 0.0101f, false},
      {"closed, just below the open level", false, 0.0177f, false},
      {"closed, at the open level", false, NoiseGate::kOpenLevel, false},
      {"closed, just above the open level", false, 0.0179f, true},
      {"open, just below the close level", true, 0.0099f, false},
      {"open, at the close level", true, NoiseGate::kCloseLevel, true},
      {"open, just above the close level", true, 0.0101f, true},
      {"open, just below the open level", true, 0.0177f, true},
      {"open, just above the open level", true, 0.0179f, true},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    NoiseGate gate;
    gate.set_rate(kRate);
    if (c.opened_before) {
      auto loud = steady(0.5f, kRate / 10);
      gate.process(loud);
      ASSERT_TRUE(gate.open());
    }
    // Two seconds: the envelope falls from 0.5 to the close level in under a second, then the gate
    // holds 100 ms and releases over 400 ms.
    const auto input = steady(c.level, 2 * kRate);
    auto output = input;
    gate.process(output);
    EXPECT_EQ(gate.open(), c.open_after);
    // At rest the gain is 1 (the signal passes unchanged) or 0 (silence).
    for (std::size_t i = output.size() - 100; i < output.size(); ++i) {
      ASSERT_EQ(output[i], c.open_after ? input[i] : 0.0f) << "sample " << i;
    }
  }
}

}  // namespace
