// Conv1d against the float64 reference over one table of configurations,
// batches against stacked single sequences, the configuration checks and the
// arena use of one call.

#include "tarvo/layers/conv1d/conv1d.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "conv_fixture.h"

namespace {

using conv_fixture::Param;
using tarvo::Conv1d;
using tarvo::Conv1dAlgorithm;
using tarvo::Conv1dConfig;
using tarvo::TensorMut;

// Builds Conv1d layers from stored fixtures or small hand-written configurations, runs them on
// tensors placed in fresh arenas, and compares the results with stored values, with other runs of
// the same layer, or with byte counts worked out by hand. FixtureCase keeps a weight, its tensor
// view and the layer built on them in one object, because a Conv1d refers to its weight by
// pointer. Outputs are scoped so that they give their heap block back before the heap is checked
// for zero use. r64 rounds a byte count up to a multiple of 64, as the expected peaks need: 160
// becomes 192 and 64 stays 64.
std::size_t r64(std::size_t bytes) { return (bytes + 63) / 64 * 64; }

struct FixtureCase {
  std::vector<std::size_t> cfg;
  Param weight;
  std::optional<Param> bias;
  tarvo::Tensor weight_t, bias_t;
  std::optional<Conv1d> layer;

  // Loads case i and builds its layer. A refused configuration is recorded as a failure and leaves
  // `layer` empty, since a constructor cannot use ASSERT; callers must therefore check has_value()
  // before calling forward.
  explicit FixtureCase(std::size_t i)
      : cfg(conv_fixture::config("conv1d", i)), weight(conv_fixture::load("conv1d", i, "weight")) {
    const auto b = conv_fixture::load("conv1d", i, "bias");
    // An empty bias array stands for a layer without bias, which reaches create as a null pointer
    // further down.
    if (b.size() != 0) bias.emplace(b);
    weight_t = weight.tensor();
    if (bias) bias_t = bias->tensor();
    Conv1dConfig c;
    c.in_channels = cfg[2];
    c.out_channels = cfg[4];
    c.kernel_size = cfg[5];
    c.stride = cfg[6];
    c.padding = cfg[7];
    c.dilation = cfg[8];
    c.groups = cfg[9];
    // The fixture stores the algorithm as a number, so the enumerators of Conv1dAlgorithm must
    // keep the values the fixtures were written with.
    c.algorithm = static_cast<Conv1dAlgorithm>(cfg[10]);
    const auto built = Conv1d::create(c, weight_t, bias ? &bias_t : nullptr);
    // The streamed text is evaluated on failure alone, so error() is not asked of a successful
    // result.
    EXPECT_TRUE(built.ok()) << "case " << i << ": " << built.error().message;
    if (built.ok()) layer = built.value();
  }
};

void expect_conv1d_matches_reference() {
  for (std::size_t i = 0; i < conv_fixture::count("conv1d"); ++i) {
    FixtureCase fc(i);
    ASSERT_TRUE(fc.layer.has_value());
    const auto expected = conv_fixture::load("conv1d", i, "expected");
    const auto bound = conv_fixture::load("conv1d", i, "bound");
    // New arenas for each case keep the use measured at the end of the loop body free of earlier
    // cases.
    tarvo::Arenas arenas(0, conv_fixture::kArenaBytes, conv_fixture::kArenaBytes);
    {
      // The output lives in its own block so that its destructor has run before the heap is
      // expected to be empty.
      const TensorMut out = fc.layer->forward(
          arenas, conv_fixture::heap_tensor(arenas, conv_fixture::load("conv1d", i, "input")));
      ASSERT_EQ(conv_fixture::dims_of(out), expected.shape) << "case " << i;
      EXPECT_TRUE(out.is_standard_layout());
      for (std::size_t k = 0; k < expected.size(); ++k) {
        // The tolerance follows the stored bound of each element, and the constant term keeps it
        // above zero where the bound is zero. A bound of 2 allows 2e-5 + 1e-7 = 2.01e-5.
        ASSERT_NEAR(out.data()[k], expected.values[k], 1e-5 * bound.values[k] + 1e-7)
            << "case " << i << " at " << k;
      }
      conv_fixture::expect_arenas_settled(arenas);
    }
    EXPECT_EQ(arenas.heap().used(), 0u) << "case " << i;
  }
}

// At every SIMD level: the matrix product has one member per level.
TEST(Conv1d, MatchesReferenceOverTable) {
  conv_fixture::at_every_simd_level(expect_conv1d_matches_reference);
}

TEST(Conv1d, BatchEqualsStackedSingleSequences) {
  for (std::size_t i = 0; i < conv_fixture::count("conv1d"); ++i) {
    FixtureCase fc(i);
    ASSERT_TRUE(fc.layer.has_value());
    // A single sequence or a batch of one has nothing to be split into, so those cases are
    // skipped.
    if (fc.cfg[0] != 3 || fc.cfg[1] < 2) continue;
    const auto input = conv_fixture::load("conv1d", i, "input");
    tarvo::Arenas arenas(0, conv_fixture::kArenaBytes, conv_fixture::kArenaBytes);
    const TensorMut batch = fc.layer->forward(arenas, conv_fixture::heap_tensor(arenas, input));
    const std::vector<float> all = input.as_f32();
    // Samples lie back to back, so equal shares find them: a [3, 4, 10] input has per_in = 40, and
    // sample 2 is the values 80 to 119.
    const std::size_t n = input.shape[0], per_in = all.size() / n, per_out = batch.numel() / n;
    for (std::size_t s = 0; s < n; ++s) {
      const std::vector<float> one(all.begin() + static_cast<std::ptrdiff_t>(s * per_in),
                                   all.begin() + static_cast<std::ptrdiff_t>((s + 1) * per_in));
      const TensorMut single =
          fc.layer->forward(arenas, conv_fixture::heap_tensor(arenas, one, {input.shape[1], input.shape[2]}));
      // Compared bit for bit: a sample's result may not depend on its place in the batch, not even
      // by rounding.
      EXPECT_EQ(std::memcmp(single.data(), batch.data() + s * per_out, per_out * sizeof(float)), 0)
          << "case " << i << " sample " << s;
    }
  }
}

TEST(Conv1d, WeightIsReadThroughItsStrides) {
  // The [2, 3] weight stored transposed (column-major) gives the same result as a dense copy.
  const std::vector<float> dense{1, 2, 3, -1, 0.5f, 4};
  const std::vector<float> transposed{1, -1, 2, 0.5f, 3, 4};
  // Shapes and strides have four entries, filled from the right; rank 2 makes the last two count.
  // Element [1, 2] sits at 1 * 3 + 2 * 1 = 5, the value 4.
  const tarvo::Tensor wd = tarvo::Tensor::from_raw_parts(dense.data(), 6, 2, tarvo::Shape{{1, 1, 2, 3}},
                                                         tarvo::Shape{{6, 6, 3, 1}});
  // The row stride is 1 and the column stride 2, so element [1, 2] sits at 1 * 1 + 2 * 2 = 5,
  // again 4, while [0, 1] is found at 2 instead of 1.
  const tarvo::Tensor wt = tarvo::Tensor::from_raw_parts(transposed.data(), 6, 2, tarvo::Shape{{1, 1, 2, 3}},
                                                         tarvo::Shape{{6, 6, 1, 2}});
  Conv1dConfig cfg;
  cfg.in_channels = 1;
  cfg.out_channels = 2;
  cfg.kernel_size = 3;
  cfg.padding = 1;
  const auto a = Conv1d::create(cfg, wd, nullptr);
  const auto b = Conv1d::create(cfg, wt, nullptr);
  ASSERT_TRUE(a.ok() && b.ok());
  tarvo::Arenas arenas(0, 4096, 4096);
  const std::vector<float> x{0.5f, -2, 3, 1, 7};
  const TensorMut ya = a->forward(arenas, conv_fixture::heap_tensor(arenas, x, {1, 5}));
  const TensorMut yb = b->forward(arenas, conv_fixture::heap_tensor(arenas, x, {1, 5}));
  EXPECT_EQ(conv_fixture::values_of(ya), conv_fixture::values_of(yb));
  // With padding 1 the taps 1, 2, 3 meet 0, 0.5 and -2, which gives 1 - 6 = -5.
  EXPECT_EQ(ya.data()[0], 2.0f * 0.5f + 3.0f * -2.0f);  // the first tap reads the padding
}

TEST(Conv1d, ArenaPeaksFollowTheReleaseOrder) {
  struct Case {
    const char* what;
    std::size_t n, c, t, o, k, p, groups;  // n = 0: a rank-2 sequence
    std::size_t stack_peak, heap_peak;
  };
  // The batch row works out as follows: the input takes 480 bytes, rounded to 512; the result of
  // 720 ends at 1232, rounded to 1280; one sample block of 240 then brings the peak to 1520.
  const Case cases[] = {
      // Columns [12, 10].
      {"plain", 0, 4, 10, 6, 3, 1, 1, 4 * 12 * 10, r64(4 * 40) + 4 * 60},
      // Per group: columns [6, 10], product [3, 10].
      {"grouped", 0, 4, 10, 6, 3, 1, 2, r64(4 * 6 * 10) + 4 * 3 * 10, r64(4 * 40) + 4 * 60},
      // Depthwise: columns [3, 10], product [1, 10].
      {"depthwise", 0, 4, 10, 4, 3, 1, 4, r64(4 * 3 * 10) + 4 * 10, r64(4 * 40) + 4 * 40},
      // Input [3, 4, 10], result [3, 6, 10], one sample block at a time.
      {"batch", 3, 4, 10, 6, 3, 1, 1, 4 * 12 * 10, r64(r64(4 * 120) + 4 * 180) + 4 * 60},
  };
  for (const Case& k : cases) {
    // Weight columns are the channels of one group times the taps: 12 for the plain row, 6 for two
    // groups, 3 for the depthwise row.
    const std::size_t cols = k.c / k.groups * k.k;
    const Param weight(std::vector<float>(k.o * cols, 0.5f), {k.o, cols});
    const tarvo::Tensor wt = weight.tensor();
    Conv1dConfig cfg;
    cfg.in_channels = k.c;
    cfg.out_channels = k.o;
    cfg.groups = k.groups;
    cfg.kernel_size = k.k;
    cfg.padding = k.p;
    // The depthwise row runs as Grouped with one channel per group.
    cfg.algorithm = k.groups == 1 ? Conv1dAlgorithm::Plain : Conv1dAlgorithm::Grouped;
    const auto layer = Conv1d::create(cfg, wt, nullptr);
    ASSERT_TRUE(layer.ok()) << k.what;
    tarvo::Arenas arenas(0, 1 << 16, 1 << 16);
    std::vector<std::size_t> dims{k.c, k.t};
    if (k.n != 0) dims.insert(dims.begin(), k.n);
    const std::size_t count = (k.n ? k.n : 1) * k.c * k.t;
    {
      // The input is made in the same heap arena and handed over to the layer, so the expected
      // heap peak counts it as well.
      const TensorMut out =
          layer->forward(arenas, conv_fixture::heap_tensor(arenas, std::vector<float>(count, 1.0f), dims));
      EXPECT_EQ(arenas.stack().peak(), k.stack_peak) << k.what;
      EXPECT_EQ(arenas.heap().peak(), k.heap_peak) << k.what;
      conv_fixture::expect_arenas_settled(arenas);
    }
    EXPECT_EQ(arenas.heap().used(), 0u) << k.what;
  }
}

TEST(Conv1d, CreateRefusesBrokenConfigurations) {
  struct Case {
    const char* what;
    std::size_t c, o, groups, k, s;
    Conv1dAlgorithm alg;
    std::vector<std::size_t> weight_dims;
    std::size_t bias_len;
    tarvo::ConvConfigError error;
  };
  using E = tarvo::ConvConfigError;
  const auto P = Conv1dAlgorithm::Plain, G = Conv1dAlgorithm::Grouped;
  // Each row keeps its other values consistent, so that the named error is the one to be found.
  // With 6 channels in 4 groups, integer division gives 1 channel and 3 columns, which the weight
  // has; only the remainder gives the fault away.
  const Case cases[] = {
      {"zero stride", 2, 3, 1, 3, 0, P, {3, 6}, 0, E::ZeroStride},
      {"zero kernel", 2, 3, 1, 0, 1, P, {3, 0}, 0, E::ZeroKernel},
      {"zero groups", 4, 4, 0, 3, 1, G, {4, 3}, 0, E::ZeroGroups},
      {"groups do not divide C", 6, 4, 4, 3, 1, G, {4, 3}, 0, E::GroupsDoNotDivide},
      {"groups do not divide O", 4, 6, 4, 3, 1, G, {6, 3}, 0, E::GroupsDoNotDivide},
      {"plain weight", 2, 3, 1, 3, 1, P, {3, 5}, 0, E::WeightShape},
      {"grouped weight", 4, 4, 2, 3, 1, G, {4, 12}, 0, E::WeightShape},
      {"weight rank 1", 1, 1, 1, 3, 1, P, {3}, 0, E::WeightShape},
      {"bias", 2, 3, 1, 3, 1, P, {3, 6}, 2, E::BiasShape},
  };
  for (const Case& k : cases) {
    std::size_t n = 1;
    for (std::size_t d : k.weight_dims) n *= d;
    const Param weight(std::vector<float>(n, 1.0f), k.weight_dims);
    const Param bias(std::vector<float>(k.bias_len, 1.0f), {k.bias_len});
    const tarvo::Tensor wt = weight.tensor(), bt = bias.tensor();
    Conv1dConfig cfg;
    cfg.in_channels = k.c;
    cfg.out_channels = k.o;
    cfg.groups = k.groups;
    cfg.kernel_size = k.k;
    cfg.stride = k.s;
    cfg.algorithm = k.alg;
    // A bias length of 0 means no bias, so the empty Param built above is not passed on.
    const auto built = Conv1d::create(cfg, wt, k.bias_len ? &bt : nullptr);
    ASSERT_FALSE(built.ok()) << k.what;
    EXPECT_EQ(built.error().message, tarvo::describe(k.error)) << k.what;
  }
  // A weight whose strides reach beyond its values.
  const std::vector<float> few(4, 1.0f);
  // The last element of a [2, 3] weight with strides 3 and 1 is at offset 5, but the tensor
  // declares only 4 values.
  const tarvo::Tensor short_weight =
      tarvo::Tensor::from_raw_parts(few.data(), 4, 2, tarvo::Shape{{1, 1, 2, 3}}, tarvo::Shape{{6, 6, 3, 1}});
  Conv1dConfig cfg;
  cfg.in_channels = 1;
  cfg.out_channels = 2;
  cfg.kernel_size = 3;
  EXPECT_EQ(Conv1d::create(cfg, short_weight, nullptr).error().message, tarvo::describe(E::WeightShape));
}

TEST(Conv1d, OutputLength) {
  const Param weight(std::vector<float>(3, 1.0f), {1, 3});
  const tarvo::Tensor wt = weight.tensor();
  struct Case {
    std::size_t t, k, s, p, d;
    std::optional<std::size_t> lout;
  };
  // The expected length is (t + 2p - d(k - 1) - 1) / s + 1, rounded down in the division. For {8,
  // 3, 2, 1, 1} that is 7 / 2 + 1 = 4; for {2, 3, 1, 0, 1} the kernel does not fit and there is no
  // length.
  const Case cases[] = {{10, 3, 1, 1, 1, 10}, {10, 15, 1, 7, 1, 10},         {8, 3, 1, 2, 2, 8},
                        {8, 3, 2, 1, 1, 4},   {2, 3, 1, 0, 1, std::nullopt}, {1, 3, 1, 1, 1, 1}};
  for (const Case& k : cases) {
    // Filled by hand instead of through create, since the case that has no output length must
    // still yield a layer to ask.
    Conv1d layer;
    layer.weight = &wt;
    layer.kernel_size = k.k;
    layer.stride = k.s;
    layer.padding = k.p;
    layer.dilation = k.d;
    EXPECT_EQ(layer.output_size(k.t), k.lout) << k.t << " " << k.k;
  }
  // Given the length the network will feed, the layer refuses to be built for it.
  Conv1dConfig cfg;
  cfg.in_channels = 1;
  cfg.out_channels = 1;
  cfg.kernel_size = 3;
  // Without padding a kernel of 3 fits a length of 3 exactly once, which makes 3 the smallest
  // length accepted and 2 the first one refused.
  cfg.input_length = 3;
  EXPECT_TRUE(Conv1d::create(cfg, wt, nullptr).ok());
  cfg.input_length = 2;
  EXPECT_EQ(Conv1d::create(cfg, wt, nullptr).error().message,
            tarvo::describe(tarvo::ConvConfigError::KernelLargerThanInput));
}

}  // namespace
