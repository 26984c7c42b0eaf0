// The GRU gate kernel against the float64 reference of tests/tarvo/gen_gru.py, at every SIMD
// level; the scalar form equal to SSE4.2 bit for bit; saturation, NaN and subnormal behaviour;
// tails that leave everything past H untouched.

#include "tarvo/simd/gru_gates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "support/npy.h"
#include "tarvo/level_support.h"

namespace {

using tarvo::GruBiasPair;
using tarvo::SimdLevel;

std::vector<float> load(const char* name) {
  return support::load_npy(support::fixture_path(std::string("tarvo_gru/") + name + ".npy")).as_f32();
}
std::vector<double> load64(const char* name) {
  return support::load_npy(support::fixture_path(std::string("tarvo_gru/") + name + ".npy")).values;
}

TEST(GruGates, MatchesReferenceAtEveryLevel) {
  tarvo_test::print_levels_once();
  const std::size_t H = 37;
  const auto gx = load("gates_gx"), gh = load("gates_gh"), h0 = load("gates_h"), bih = load("gates_bih"),
             bhh = load("gates_bhh");
  const auto with_bias = load64("gates_out"), without = load64("gates_out_nobias");
  std::vector<float> scalar_bias, scalar_nobias;
  for (auto level : tarvo_test::available_levels()) {
    for (bool bias : {true, false}) {
      // One spare element past the rows shows any write beyond them.
      std::vector<float> h(h0);
      h.push_back(42.0f);
      tarvo::gru_gates_at(level, gx, gh,
                          bias ? std::optional<GruBiasPair>(GruBiasPair{bih, bhh}) : std::nullopt,
                          std::span<float>(h.data(), h0.size()), H);
      const auto& ref = bias ? with_bias : without;
      for (std::size_t i = 0; i < h0.size(); ++i)
        ASSERT_NEAR(h[i], ref[i], 2e-6 * (1.0 + std::abs(ref[i])))
            << tarvo::simd::level_name(level) << " bias=" << bias << " i=" << i;
      EXPECT_EQ(h.back(), 42.0f);
      h.pop_back();
      auto& scalar = bias ? scalar_bias : scalar_nobias;
      if (level == SimdLevel::None) scalar = h;
      if (level == SimdLevel::Sse42) {
        EXPECT_EQ(0, std::memcmp(h.data(), scalar.data(), h.size() * sizeof(float)))
            << "scalar form differs from SSE4.2";
      }
    }
  }
}

// Rows = min(|gx| / 3H, |gh| / 3H, |h| / H): a short gh limits the rows updated.
TEST(GruGates, RowCountIsTheShortestOperand) {
  const std::size_t H = 10;
  std::vector<float> gx(3 * 3 * H, 0.5f), gh(2 * 3 * H + 5, -0.25f), h(3 * H, 0.75f);
  for (auto level : tarvo_test::available_levels()) {
    std::vector<float> hh(h);
    tarvo::gru_gates_at(level, gx, gh, std::nullopt, hh, H);
    for (std::size_t i = 0; i < 2 * H; ++i) EXPECT_NE(hh[i], 0.75f) << i;
    for (std::size_t i = 2 * H; i < 3 * H; ++i) EXPECT_EQ(hh[i], 0.75f) << i;
  }
}

// Pre-activations beyond the clamp range. With a_n = 0 the candidate is exactly 0 (E(0) = 1,
// sigma(0) = 1/2), so h' = h z exposes sigma(a_z) directly.
TEST(GruGates, SaturationNanAndSubnormals) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float a_z, a_n, h, expected;
  };
  const Case cases[] = {
      {200.0f, 0.0f, 1.0f, 1.0f},      // sigma(200) = 1 / (1 + E(-87)) = 1
      {nan, 0.0f, 1.0f, 1.0f},         // NaN counts as E(-87): sigma = 1
      {0.0f, 0.0f, 1.0f, 0.5f},        // sigma(0)
      {-200.0f, 50.0f, 0.0f, 1.0f},    // z ~ 0: h' = tanh(50) = 1
      {-200.0f, -50.0f, 0.0f, -1.0f},  // tanh(-50) = -1
      {-200.0f, nan, 0.0f, 1.0f},      // tanh(NaN) = 1
  };
  for (auto level : tarvo_test::available_levels()) {
    for (const Case& c : cases) {
      // H = 1: gx = [a_r, a_z, a_n], gh = 0 (so r multiplies nothing).
      std::vector<float> gx{0.0f, c.a_z, c.a_n}, gh{0.0f, 0.0f, 0.0f}, h{c.h};
      tarvo::gru_gates_at(level, gx, gh, std::nullopt, h, 1);
      EXPECT_EQ(h[0], c.expected) << tarvo::simd::level_name(level) << " a_z=" << c.a_z << " a_n=" << c.a_n;
    }
    // sigma(-200) = 1 / (1 + E(88)), about 6.05e-39: a subnormal, not flushed to zero.
    std::vector<float> gx{0.0f, -200.0f, 0.0f}, gh{0.0f, 0.0f, 0.0f}, h{1.0f};
    tarvo::gru_gates_at(level, gx, gh, std::nullopt, h, 1);
    EXPECT_EQ(std::fpclassify(h[0]), FP_SUBNORMAL) << tarvo::simd::level_name(level);
    EXPECT_NEAR(h[0], 6.0546e-39, 0.001e-39) << tarvo::simd::level_name(level);
  }
}

// H not a multiple of the lane count: every unit of each row computed, nothing past H written,
// each unit's value independent of where its lane group falls.
TEST(GruGates, TailsAroundEveryLaneWidth) {
  for (std::size_t H : {1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 33u}) {
    std::vector<float> gx(2 * 3 * H), gh(2 * 3 * H), h(2 * H + 3, 9.0f);
    for (std::size_t i = 0; i < gx.size(); ++i) {
      gx[i] = std::sin(static_cast<float>(i));
      gh[i] = std::cos(static_cast<float>(i) * 0.7f);
    }
    for (std::size_t i = 0; i < 2 * H; ++i) h[i] = 0.1f * static_cast<float>(i % 5);
    std::vector<float> scalar;
    for (auto level : tarvo_test::available_levels()) {
      std::vector<float> hh(h);
      tarvo::gru_gates_at(level, gx, gh, std::nullopt, std::span<float>(hh.data(), 2 * H), H);
      for (std::size_t i = 2 * H; i < hh.size(); ++i) EXPECT_EQ(hh[i], 9.0f) << "H=" << H;
      if (level == SimdLevel::None) {
        scalar = hh;
        // Unit j of row 1 equals a lone computation of that unit.
        for (std::size_t j = 0; j < H; ++j) {
          std::vector<float> gx1{gx[3 * H + j], gx[4 * H + j], gx[5 * H + j]},
              gh1{gh[3 * H + j], gh[4 * H + j], gh[5 * H + j]};
          std::vector<float> h1{h[H + j]};
          tarvo::gru_gates_at(level, gx1, gh1, std::nullopt, h1, 1);
          EXPECT_EQ(h1[0], hh[H + j]) << "H=" << H << " j=" << j;
        }
      } else {
        for (std::size_t i = 0; i < 2 * H; ++i) EXPECT_NEAR(hh[i], scalar[i], 1e-6f) << "H=" << H;
      }
    }
  }
}

}  // namespace
