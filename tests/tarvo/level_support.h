#pragma once
// Test helpers: run a body at every SIMD level the machine has, with the level forced.

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "tarvo/simd/level.h"

namespace tarvo_test {

inline std::vector<tarvo::SimdLevel> available_levels() {
  std::vector<tarvo::SimdLevel> out;
  for (auto l :
       {tarvo::SimdLevel::None, tarvo::SimdLevel::Sse42, tarvo::SimdLevel::Avx2, tarvo::SimdLevel::Avx512})
    if (static_cast<int>(l) <= static_cast<int>(tarvo::simd::detected_level())) out.push_back(l);
  return out;
}

// Forces a level for the life of the object.
class ForcedLevel {
 public:
  explicit ForcedLevel(tarvo::SimdLevel level) { EXPECT_TRUE(tarvo::simd::testing::force_level(level)); }
  ~ForcedLevel() { tarvo::simd::testing::clear_forced_level(); }
  ForcedLevel(const ForcedLevel&) = delete;
  ForcedLevel& operator=(const ForcedLevel&) = delete;
};

// Prints once per test binary which levels ran, so a log shows what was covered.
inline void print_levels_once() {
  static bool printed = false;
  if (printed) return;
  printed = true;
  std::printf("SIMD levels tested:");
  for (auto l : available_levels()) std::printf(" %s", std::string(tarvo::simd::level_name(l)).c_str());
  std::printf("\n");
}

}  // namespace tarvo_test
