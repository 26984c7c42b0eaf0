/*
 * Reads the detector's raw probability through an out-parameter, after checking the call's status.
 */
#include "sdk/vad.h"

namespace sdk {

float VadContext::raw_vad_probability() {
  float probability = 0.0f;
  expect_ok(zel_vad_context_get_raw_vad_probability(handle_.get(), &probability));
  return probability;
}

}  // namespace sdk
