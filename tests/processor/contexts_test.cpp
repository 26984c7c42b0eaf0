/*
 * Checks the setters and getters of the processor context and of the two detector states. An
 * accepted value must read back exactly, while a refused one returns status 2 and must not be
 * stored. The detector limits are driven by a table of cases that one parameterised test runs
 * against either state.
 */
#include "processor/contexts.h"

#include <gtest/gtest.h>

#include <cmath>

#include "c_status.h"

namespace {

using support::c_status;

TEST(ProcessorParameters, LevelAndBypass) {
  processor::ProcessorContext context;
  EXPECT_EQ(c_status(processor::set_processor_parameter(context, 1, 0.25f)), 0u);
  EXPECT_EQ(processor::get_processor_parameter(context, 1), 0.25f);
  // NAN compares false with everything, so it needs its own case beside the values outside 0 to 1.
  for (float bad : {1.5f, -0.1f, NAN, INFINITY}) {
    EXPECT_EQ(c_status(processor::set_processor_parameter(context, 1, bad)), 2u) << bad;
    EXPECT_EQ(processor::get_processor_parameter(context, 1), 0.25f);
  }
  EXPECT_EQ(c_status(processor::set_processor_parameter(context, 0, 0.3f)),
            0u);  // any value above 0 turns bypass on
  EXPECT_TRUE(context.bypass.load());
  EXPECT_EQ(c_status(processor::set_processor_parameter(context, 7, 0.7f)), 0u);  // every id but 1 is Bypass
  // Bypass reads back as 1.0 or 0.0, not as the 0.7 that was set.
  EXPECT_EQ(processor::get_processor_parameter(context, 0), 1.0f);
  EXPECT_EQ(processor::get_processor_parameter(context, 2), 1.0f);
  EXPECT_EQ(c_status(processor::set_processor_parameter(context, 0, 0.0f)), 0u);
  EXPECT_EQ(processor::get_processor_parameter(context, 0), 0.0f);
}

// energy picks the detector state under test, and status is the expected result of the set call: 0
// for accepted, 2 for refused.
struct RangeCase {
  bool energy;
  std::uint32_t id;
  float value;
  std::uint32_t status;
};

class DetectorRanges : public testing::TestWithParam<RangeCase> {};

TEST_P(DetectorRanges, SetAndReadBack) {
  const auto& c = GetParam();
  processor::VadDetectorState vad;
  processor::EnergyVadState energy;
  // max_hold is the upper limit for id 0, so it is set before the call: 3.0 passes and 3.0001 is
  // refused.
  vad.max_hold = 3.0f;
  energy.max_hold = 3.0f;
  const std::uint32_t status = c.energy ? c_status(processor::set_energy_vad_parameter(energy, c.id, c.value))
                                        : c_status(processor::set_vad_parameter(vad, c.id, c.value));
  EXPECT_EQ(status, c.status);
  // The setters treat ids above 2 as id 2, but the getters refuse them, so a value set through id
  // 9 is read back through id 2.
  const std::uint32_t read_id = c.id > 2 ? 2 : c.id;
  const auto got = c.energy ? processor::get_energy_vad_parameter(energy, read_id)
                            : processor::get_vad_parameter(vad, read_id);
  ASSERT_EQ(c_status(got), 0u);
  const float read = *got;
  if (c.status == 0) {
    EXPECT_EQ(read, c.value);
  } else {
    // This holds for NAN whatever is stored, so in those rows the status comparison decides.
    EXPECT_NE(read, c.value);
  }
}

// Id 1 has a different range in each state: 0 to 1 for the VadDetectorState, 1 to 15 for the
// EnergyVadState. Hence 0.5 is refused with energy set, though it lies inside the other range.
INSTANTIATE_TEST_SUITE_P(Table, DetectorRanges,
                         testing::Values(RangeCase{false, 1, 1.0f, 0}, RangeCase{false, 1, 1.01f, 2},
                                         RangeCase{false, 1, 0.0f, 0}, RangeCase{true, 1, 0.5f, 2},
                                         RangeCase{true, 1, 1.0f, 0}, RangeCase{true, 1, 15.0f, 0},
                                         RangeCase{true, 1, 15.5f, 2}, RangeCase{false, 0, 3.0f, 0},
                                         RangeCase{false, 0, 3.0001f, 2}, RangeCase{true, 0, 3.0f, 0},
                                         RangeCase{true, 0, -0.01f, 2}, RangeCase{false, 2, 0.5f, 0},
                                         RangeCase{false, 9, 0.75f, 0}, RangeCase{true, 5, 1.0f, 0},
                                         RangeCase{true, 2, 1.5f, 2}, RangeCase{false, 1, NAN, 2},
                                         RangeCase{true, 0, NAN, 2}));

TEST(DetectorRanges, UnknownGetIdIsRefused) {
  processor::VadDetectorState vad;
  processor::EnergyVadState energy;
  EXPECT_EQ(c_status(processor::get_vad_parameter(vad, 3)), 2u);
  EXPECT_EQ(c_status(processor::get_energy_vad_parameter(energy, 3)), 2u);
}

}  // namespace
