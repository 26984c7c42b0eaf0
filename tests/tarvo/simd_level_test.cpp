// The level every kernel family runs at: decided once, followed by every family's default entry
// point after each test override and after the override is cleared, and never raised above what
// the machine has. Each family is run through its default entry and through the member of the
// forced level: the two must agree bit for bit. The inputs are such that the fusing and the
// non-fusing members differ, so a family left on a stale level would show.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tarvo/gemm/sgemm.h"
#include "tarvo/level_support.h"
#include "tarvo/simd/depthwise.h"
#include "tarvo/simd/elementwise.h"
#include "tarvo/simd/exp_kernels.h"
#include "tarvo/simd/gru_gates.h"
#include "tarvo/simd/level.h"

namespace {

using tarvo::SimdLevel;

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// One family's output, through the default entry (no level) or the member of a level.
using Run = std::function<std::vector<float>(std::optional<SimdLevel>)>;

struct Family {
  std::string name;
  Run run;
  bool fused_members_differ;  // the AVX2 member's bits differ from the scalar form's here
};

std::vector<Family> families() {
  std::vector<Family> out;
  out.push_back({"sgemm",
                 [](std::optional<SimdLevel> level) {
                   // A weight times a few columns and a wide product: the skinny and the packed
                   // kernels.
                   constexpr std::size_t m = 40, k = 300, n = 9;
                   const auto a = noise(m * k, 1), b = noise(k * n, 2);
                   std::vector<float> d(m * n);
                   const tarvo::gemm::Problem p{m,
                                                n,
                                                k,
                                                d.data(),
                                                1,
                                                static_cast<std::ptrdiff_t>(m),
                                                {a.data(), 1, static_cast<std::ptrdiff_t>(m)},
                                                {b.data(), 1, static_cast<std::ptrdiff_t>(k)}};
                   if (level) {
                     tarvo::gemm::sgemm_at(*level, p);
                   } else {
                     tarvo::gemm::sgemm(p);
                   }
                   return d;
                 },
                 true});
  out.push_back({"gru_gates",
                 [](std::optional<SimdLevel> level) {
                   constexpr std::size_t H = 45;
                   const auto gx = noise(3 * H, 3), gh = noise(3 * H, 4);
                   auto h = noise(H, 5);
                   if (level) {
                     tarvo::gru_gates_at(*level, gx, gh, std::nullopt, h, H);
                   } else {
                     tarvo::gru_gates(gx, gh, std::nullopt, h, H);
                   }
                   return h;
                 },
                 true});
  out.push_back({"depthwise",
                 [](std::optional<SimdLevel> level) {
                   using tarvo::conv2d::Chw;
                   using tarvo::conv2d::Hw;
                   const Chw in{3, 9, 37}, o{3, 9, 37};
                   const auto x = noise(in.c * in.h * in.w, 6), w = noise(o.c * 9, 7);
                   std::vector<float> y(o.c * o.h * o.w);
                   const auto k = tarvo::conv2d::DepthwiseKernel::K3x3;
                   if (level) {
                     tarvo::conv2d::depthwise_at(*level, k, x, in, w, y, o, Hw{1, 1}, Hw{1, 1});
                   } else {
                     tarvo::conv2d::depthwise(k, x, in, w, y, o, Hw{1, 1}, Hw{1, 1});
                   }
                   return y;
                 },
                 true});
  // Every member gives the platform's bits here: the form of the process is what must follow.
  out.push_back({"exp",
                 [](std::optional<SimdLevel> level) {
                   const auto x = noise(77, 8);
                   std::vector<float> y(x.size());
                   if (level) {
                     tarvo::apply_exp_function_at(*level, tarvo::simd::exp_form(), tarvo::ExpFunction::Tanh,
                                                  x, y);
                   } else {
                     tarvo::apply_exp_function(tarvo::ExpFunction::Tanh, x, y);
                   }
                   return y;
                 },
                 false});
  return out;
}

TEST(SimdLevel, DefaultEntriesFollowEveryForcedLevel) {
  tarvo_test::print_levels_once();
  const auto all = families();
  for (auto level : tarvo_test::available_levels()) {
    tarvo_test::ForcedLevel forced(level);
    ASSERT_EQ(tarvo::simd::level(), level);
    for (const Family& f : all)
      EXPECT_TRUE(same_bits(f.run(std::nullopt), f.run(level)))
          << f.name << " at " << tarvo::simd::level_name(level);
    // The element-wise passes give the same bits at every level: the table itself must follow.
    EXPECT_EQ(&tarvo::elementwise::kernels(), &tarvo::elementwise::kernels_at(level))
        << tarvo::simd::level_name(level);
  }
  // Back to the detected level once the override is cleared.
  const SimdLevel detected = tarvo::simd::detected_level();
  EXPECT_EQ(tarvo::simd::level(), detected);
  for (const Family& f : all) EXPECT_TRUE(same_bits(f.run(std::nullopt), f.run(detected))) << f.name;
  EXPECT_EQ(&tarvo::elementwise::kernels(), &tarvo::elementwise::kernels_at(detected));
}

// Without this the test above could not tell one level's member from another's.
TEST(SimdLevel, FusingMembersDifferFromTheScalarForm) {
  if (tarvo::simd::detected_level() < SimdLevel::Avx2) GTEST_SKIP() << "no fused level on this machine";
  for (const Family& f : families()) {
    if (f.fused_members_differ) {
      EXPECT_FALSE(same_bits(f.run(SimdLevel::None), f.run(SimdLevel::Avx2))) << f.name;
    }
  }
  EXPECT_NE(&tarvo::elementwise::kernels_at(SimdLevel::None),
            &tarvo::elementwise::kernels_at(SimdLevel::Avx2));
}

TEST(SimdLevel, RefusesALevelTheMachineLacks) {
  const SimdLevel detected = tarvo::simd::detected_level();
  if (detected == SimdLevel::Avx512) GTEST_SKIP() << "the machine has every level";
  {
    tarvo_test::ForcedLevel forced(SimdLevel::None);
    EXPECT_FALSE(tarvo::simd::testing::force_level(SimdLevel::Avx512));
    EXPECT_EQ(tarvo::simd::level(), SimdLevel::None);  // the refused override changed nothing
  }
  EXPECT_EQ(tarvo::simd::level(), detected);
}

}  // namespace
