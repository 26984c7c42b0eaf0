// BatchNorm2d and BatchNorm1d against the float64 reference and against the
// layers' single-precision formula (bit for bit).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "conv_fixture.h"
#include "level_support.h"
#include "tarvo/layers/batch_norm_1d.h"
#include "tarvo/layers/batch_norm_2d.h"

namespace {

using conv_fixture::Param;

// Feeds batch normalisation layers with parameters from fixtures or built by hand and compares
// their output with reference values, mostly for equality and not within a tolerance. For
// fixtures, Params splits one stacked array into gamma, beta, mean and variance, in that row
// order, and check_against_fixture runs the layer and also watches the arena's accounting. The
// remaining tests choose parameters for which the result follows from a short formula, including
// strided storage and parameters that are too short. The last test computes that formula per
// element and requires the same bytes at each available SIMD level.
struct Params {
  Param gamma, beta, mean, var;
  explicit Params(const support::NpyArray& stacked)
      : gamma(slice(stacked, 0)), beta(slice(stacked, 1)), mean(slice(stacked, 2)), var(slice(stacked, 3)) {}
  // Rows lie one after another, so row r covers the values from r * c up to (r + 1) * c: with 3
  // channels the mean, row 2, is read from 6 to 8. The checked at(1) throws if the array has no
  // second dimension.
  static Param slice(const support::NpyArray& a, std::size_t row) {
    const std::size_t c = a.shape.at(1);
    std::vector<float> v(c);
    for (std::size_t i = 0; i < c; ++i) v[i] = static_cast<float>(a.values[row * c + i]);
    return Param(std::move(v), {c});
  }
};

// Shared by both layer kinds, which differ only in the fixture name and in how the caller created
// the layer.
template <typename Layer>
void check_against_fixture(const char* layer_name, std::size_t index, const Layer& layer) {
  tarvo::Arenas arenas(0, conv_fixture::kArenaBytes, conv_fixture::kArenaBytes);
  const auto input = conv_fixture::load(layer_name, index, "input");
  const auto exact = conv_fixture::load(layer_name, index, "exact");
  const auto expected = conv_fixture::load(layer_name, index, "expected");
  {
    tarvo::TensorMut out = layer.forward(arenas, conv_fixture::heap_tensor(arenas, input));
    EXPECT_EQ(conv_fixture::dims_of(out), input.shape);
    EXPECT_TRUE(out.is_standard_layout());
    // The result must own a heap block, since it outlives the call and the arena check below
    // counts that block.
    EXPECT_EQ(out.storage().kind(), tarvo::TensorStorage::Kind::HeapBlock);
    for (std::size_t i = 0; i < exact.size(); ++i) {
      // The values in exact must be met to the last bit after conversion to float. A change in the
      // order of operations inside the layer can fail here while still passing the tolerance
      // below.
      ASSERT_EQ(out.data()[i], static_cast<float>(exact.values[i]))
          << layer_name << " case " << index << " at " << i;
      // The tolerance is absolute near zero and relative for large values: an expected value of 9
      // allows an error of 1e-4.
      ASSERT_NEAR(out.data()[i], expected.values[i], 1e-5 * (1.0 + std::fabs(expected.values[i])));
    }
    // The input went back to the arena: only the output block is taken.
    conv_fixture::expect_arenas_settled(arenas);
  }
  // The output has been destroyed at the end of the inner scope, so any bytes still in use would
  // be a block that nobody released.
  EXPECT_EQ(arenas.heap().used(), 0u);
}

TEST(BatchNorm2d, MatchesReferenceOverTable) {
  for (std::size_t i = 0; i < conv_fixture::count("bn2d"); ++i) {
    const Params p(conv_fixture::load("bn2d", i, "params"));
    const tarvo::Tensor g = p.gamma.tensor(), b = p.beta.tensor(), m = p.mean.tensor(), v = p.var.tensor();
    const auto layer = tarvo::BatchNorm2d::create(g, b, m, v, p.gamma.values.size());
    ASSERT_TRUE(layer.ok());
    // This layer is created without an epsilon and must use 1e-5 by itself, whereas the 1d layer
    // below is given one from each fixture.
    EXPECT_EQ(layer->eps, 1e-5f);
    check_against_fixture("bn2d", i, layer.value());
  }
}

TEST(BatchNorm1d, MatchesReferenceOverTable) {
  for (std::size_t i = 0; i < conv_fixture::count("bn1d"); ++i) {
    const Params p(conv_fixture::load("bn1d", i, "params"));
    const float eps = static_cast<float>(conv_fixture::load("bn1d", i, "eps").values.at(0));
    const tarvo::Tensor g = p.gamma.tensor(), b = p.beta.tensor(), m = p.mean.tensor(), v = p.var.tensor();
    const auto layer = tarvo::BatchNorm1d::create(g, b, m, v, p.gamma.values.size(), eps);
    ASSERT_TRUE(layer.ok());
    check_against_fixture("bn1d", i, layer.value());
  }
}

TEST(BatchNorm2d, UnitStatisticsScaleByTheSinglePrecisionFactor) {
  // With gamma 1, beta 0, mean 0 and variance 1 the shift is zero and the scale is 1 / sqrt(1 +
  // 1e-5), so each output is the input times that factor.
  const Param ones({1, 1}, {2}), zeros({0, 0}, {2});
  const tarvo::Tensor g = ones.tensor(), b = zeros.tensor(), m = zeros.tensor(), v = ones.tensor();
  const auto layer = tarvo::BatchNorm2d::create(g, b, m, v, 2);
  ASSERT_TRUE(layer.ok());
  tarvo::Arenas arenas(0, 4096, 4096);
  const std::vector<float> x{1.0f, -2.5f, 3.0f, 1e-3f};
  const tarvo::TensorMut out = layer->forward(arenas, conv_fixture::heap_tensor(arenas, x, {1, 2, 1, 2}));
  // Computed in float on purpose. A factor computed in double and rounded afterwards could differ
  // in the last bit and break the equality below.
  const float factor = 1.0f / std::sqrt(1.0f + 1e-5f);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(out.data()[i], x[i] * factor);
}

TEST(BatchNorm2d, ParametersReadAtTheirLastStride) {
  // gamma stored every second value: channel c at 2c.
  const Param gamma({2, 99, 3, 99}, {4}), zeros({0, 0}, {2}), ones({1, 1}, {2});
  // Four stored floats are described as 2 elements with a stride of 2, so channel 1 lies at index
  // 2. Reading them as contiguous would pick up the filler 99 and give 99 * factor instead of 3 *
  // factor.
  const tarvo::Tensor g = tarvo::Tensor::from_raw_parts(gamma.values.data(), 4, 1, tarvo::Shape{{1, 1, 1, 2}},
                                                        tarvo::Shape{{2, 2, 2, 2}});
  const tarvo::Tensor b = zeros.tensor(), m = zeros.tensor(), v = ones.tensor();
  const auto layer = tarvo::BatchNorm2d::create(g, b, m, v, 2);
  ASSERT_TRUE(layer.ok());
  tarvo::Arenas arenas(0, 4096, 4096);
  const tarvo::TensorMut out =
      layer->forward(arenas, conv_fixture::heap_tensor(arenas, {1, 1}, {1, 2, 1, 1}));
  const float factor = 1.0f / std::sqrt(1.0f + 1e-5f);
  EXPECT_EQ(out.data()[0], factor * 2.0f);
  EXPECT_EQ(out.data()[1], factor * 3.0f);
}

TEST(BatchNorm, CreateRefusesParametersShorterThanTheChannels) {
  const Param three({1, 1, 1}, {3}), two({1, 1}, {2});
  const tarvo::Tensor t3 = three.tensor(), t2 = two.tensor();
  EXPECT_TRUE(tarvo::BatchNorm2d::create(t3, t3, t3, t3, 3).ok());
  for (int which = 0; which < 4; ++which) {
    // The array is rebuilt in every round, so exactly one of the four parameters is short at a
    // time and each check has to work on its own.
    const tarvo::Tensor* p[4] = {&t3, &t3, &t3, &t3};
    p[which] = &t2;
    const auto bn2 = tarvo::BatchNorm2d::create(*p[0], *p[1], *p[2], *p[3], 3);
    ASSERT_FALSE(bn2.ok());
    EXPECT_EQ(bn2.error().message, tarvo::describe(tarvo::ConvConfigError::ParameterShape));
    EXPECT_FALSE(tarvo::BatchNorm1d::create(*p[0], *p[1], *p[2], *p[3], 3, 1e-3f).ok());
  }
}

TEST(BatchNorm1d, UnitStatisticsPassValuesThrough) {
  // var = 1 - eps makes the scale 1 up to rounding.
  const float eps = 1e-3f;
  // Adding eps back to the variance of 1 - eps gives about 1, so the layer should return its
  // input. Rounding may miss 1 slightly, hence the relative tolerance in the final comparison.
  const Param ones({1, 1, 1}, {3}), zeros({0, 0, 0}, {3}), var({1 - eps, 1 - eps, 1 - eps}, {3});
  const tarvo::Tensor g = ones.tensor(), b = zeros.tensor(), m = zeros.tensor(), v = var.tensor();
  const auto layer = tarvo::BatchNorm1d::create(g, b, m, v, 3, eps);
  ASSERT_TRUE(layer.ok());
  tarvo::Arenas arenas(0, 4096, 4096);
  const std::vector<float> x{0.5f, -1.0f, 2.0f, 7.0f, -0.25f, 3.0f};
  // The input is two rows of three channels, which also covers the layer's form without a length
  // axis.
  const tarvo::TensorMut out = layer->forward(arenas, conv_fixture::heap_tensor(arenas, x, {2, 3}));
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(out.data()[i], x[i], 1e-6 * std::fabs(x[i]));
}

// Channel counts around the layer's block of 64 channels and planes around the vector widths, at
// every SIMD level, against the formula evaluated per element here: the same bits. The
// parameters include a stride (channel c at 2c) and values whose rounding shows any fused or
// reordered operation.
TEST(BatchNorm2d, EveryLevelGivesTheFormulasBitsAcrossChannelBlocks) {
  tarvo_test::print_levels_once();
  struct Case {
    std::size_t n, c, h, w;
  };
  // 65 channels are one full block and a single channel left over, and 130 are two blocks and two
  // more. The planes of 1, 8, 9, 15, 17 and 128 values cover full vectors as well as remainders.
  const Case cases[] = {{1, 1, 1, 1},  {1, 7, 1, 9},    {2, 64, 1, 8},
                        {1, 65, 3, 5}, {2, 130, 1, 17}, {1, 40, 2, 64}};
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  for (const Case& k : cases) {
    // Room for four parameters of c channels at a stride of 2. The gaps hold random values too, so
    // reading at the wrong stride changes the result.
    std::vector<float> stored(4 * 2 * k.c);
    for (float& v : stored) v = normal(rng);
    // Returns a view of the parameter's own stretch of 2 * c floats. For the variance the values
    // are first made at least 0.01, which keeps the square root defined.
    auto vec = [&](std::size_t which, bool positive) {
      float* p = stored.data() + which * 2 * k.c;
      if (positive)
        for (std::size_t i = 0; i < 2 * k.c; ++i) p[i] = std::fabs(p[i]) + 0.01f;
      return tarvo::Tensor::from_raw_parts(p, 2 * k.c, 1, tarvo::Shape{{1, 1, 1, k.c}},
                                           tarvo::Shape{{2, 2, 2, 2}});
    };
    const tarvo::Tensor g = vec(0, false), b = vec(1, false), m = vec(2, false), v = vec(3, true);
    const auto layer = tarvo::BatchNorm2d::create(g, b, m, v, k.c);
    ASSERT_TRUE(layer.ok());
    const std::size_t plane = k.h * k.w;
    std::vector<float> x(k.n * k.c * plane);
    for (float& e : x) e = normal(rng) * 3.0f;
    std::vector<float> want(x.size());
    for (std::size_t s = 0; s < k.n; ++s) {
      for (std::size_t ch = 0; ch < k.c; ++ch) {
        // The order matters for the bits: the reciprocal root is rounded first and then multiplied
        // by gamma. Dividing gamma by the root is equal on paper but may round differently.
        const float scale = (1.0f / std::sqrt(v.data()[2 * ch] + 1e-5f)) * g.data()[2 * ch];
        const float shift = b.data()[2 * ch] - m.data()[2 * ch] * scale;
        for (std::size_t i = 0; i < plane; ++i) {
          const std::size_t at = (s * k.c + ch) * plane + i;
          // Product and sum are separate steps. A layer that fused them would round once instead
          // of twice and could differ in the last bit.
          const float product = x[at] * scale;
          want[at] = product + shift;
        }
      }
    }
    for (const tarvo::SimdLevel level : tarvo_test::available_levels()) {
      SCOPED_TRACE(testing::Message()
                   << tarvo::simd::level_name(level) << " " << k.n << "x" << k.c << "x" << k.h << "x" << k.w);
      // Holds the chosen level for this round only, so that the layer call below runs at the level
      // named in the trace.
      tarvo_test::ForcedLevel forced(level);
      // Room for the input and the output together, with 64 floats to spare for alignment padding.
      // The stack capacity is 0, so the layer has to work without stack temporaries.
      tarvo::Arenas arenas(0, 0, (x.size() * 2 + 64) * sizeof(float));
      const tarvo::TensorMut out =
          layer->forward(arenas, conv_fixture::heap_tensor(arenas, x, {k.n, k.c, k.h, k.w}));
      // Comparing bytes is stricter than ==, which would accept -0 in place of 0.
      ASSERT_EQ(std::memcmp(out.data(), want.data(), want.size() * sizeof(float)), 0);
    }
  }
}

}  // namespace
