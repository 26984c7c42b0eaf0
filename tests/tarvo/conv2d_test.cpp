// Conv2d against the float64 reference over one table of configurations, the
// specialised unfoldings against the general one, the depthwise dispatch against
// the per-group unfolding, batches against stacked single volumes, the
// configuration checks and the arena use of one call.

#include "tarvo/layers/conv2d/conv2d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "conv_fixture.h"
#include "tarvo/gemm/sgemm.h"
#include "tarvo/level_support.h"
#include "tarvo/simd/level.h"
#include "tarvo/tensor/ops/matmul.h"

namespace {

using conv_fixture::Param;
using tarvo::Conv2d;
using tarvo::Conv2dAlgorithm;
using tarvo::Conv2dConfig;
using tarvo::TensorMut;

// Checks Conv2d by computing the same output along different routes: stored references, single
// samples against batches, general against specialised unfolding, and one algorithm against
// another. FixtureCase supplies stored cases and Volume supplies synthetic ones, while weights and
// biases stay in Param objects that outlive the layers built on them. Routes expected to do the
// same arithmetic are compared bit for bit, the others within a tolerance. The remaining tests
// look at which arena bytes a call uses and which configurations create refuses. r64 rounds bytes
// up to a multiple of 64, so 1120 becomes 1152.
std::size_t r64(std::size_t bytes) { return (bytes + 63) / 64 * 64; }

// One fixture case: its configuration, weight, bias and the built layer.
struct FixtureCase {
  // A flat list read by position: 0 is the input rank, 1 the batch size, 2 the input channels, 5
  // the output channels, 6 to 13 the kernel, stride, padding and dilation pairs, 14 the groups and
  // 15 the algorithm.
  std::vector<std::size_t> cfg;
  Param weight;
  std::optional<Param> bias;
  // Views on the Params above. The layer is built from these members, so the case must stay where
  // it was constructed for as long as the layer is used.
  tarvo::Tensor weight_t, bias_t;
  std::optional<Conv2d> layer;

  // Reports a refused configuration and leaves `layer` empty, because ASSERT cannot be used in a
  // constructor. Each test asserts has_value() before it runs the layer.
  explicit FixtureCase(std::size_t i)
      : cfg(conv_fixture::config("conv2d", i)), weight(conv_fixture::load("conv2d", i, "weight")) {
    const auto b = conv_fixture::load("conv2d", i, "bias");
    // A bias array without values means the case has no bias, and create then receives a null
    // pointer.
    if (b.size() != 0) bias.emplace(b);
    weight_t = weight.tensor();
    if (bias) bias_t = bias->tensor();
    const auto built = Conv2d::create(config(), weight_t, bias ? &bias_t : nullptr);
    EXPECT_TRUE(built.ok()) << "case " << i << ": " << built.error().message;
    if (built.ok()) layer = built.value();
  }
  [[nodiscard]] Conv2dConfig config() const {
    Conv2dConfig c;
    c.in_channels = cfg[2];
    c.out_channels = cfg[5];
    c.kernel_size = {cfg[6], cfg[7]};
    c.stride = {cfg[8], cfg[9]};
    c.padding = {cfg[10], cfg[11]};
    c.dilation = {cfg[12], cfg[13]};
    // For algorithm number 2 the group count is taken from the input channels and entry 14 is
    // ignored, which matches the depthwise layers configured by hand elsewhere in these tests.
    c.groups = cfg[15] == 2 ? cfg[2] : cfg[14];
    c.algorithm = static_cast<Conv2dAlgorithm>(cfg[15]);
    return c;
  }
};

// Kept as a plain void function so that it can be handed to the loop over SIMD levels and still
// use ASSERT, which returns from this function only.
void expect_conv2d_matches_reference() {
  for (std::size_t i = 0; i < conv_fixture::count("conv2d"); ++i) {
    FixtureCase fc(i);
    ASSERT_TRUE(fc.layer.has_value());
    const auto input = conv_fixture::load("conv2d", i, "input");
    const auto expected = conv_fixture::load("conv2d", i, "expected");
    const auto bound = conv_fixture::load("conv2d", i, "bound");
    tarvo::Arenas arenas(0, conv_fixture::kArenaBytes, conv_fixture::kArenaBytes);
    {
      const TensorMut out = fc.layer->forward(arenas, conv_fixture::heap_tensor(arenas, input));
      ASSERT_EQ(conv_fixture::dims_of(out), expected.shape) << "case " << i;
      EXPECT_TRUE(out.is_standard_layout());
      // The result must own a block of the heap arena rather than point into the stack arena,
      // whose temporaries are gone by the time the caller reads it.
      EXPECT_EQ(out.storage().kind(), tarvo::TensorStorage::Kind::HeapBlock);
      for (std::size_t k = 0; k < expected.size(); ++k) {
        // The error allowed grows with the stored bound of each element; the added 1e-7 leaves
        // some room where that bound is zero.
        ASSERT_NEAR(out.data()[k], expected.values[k], 1e-5 * bound.values[k] + 1e-7)
            << "case " << i << " at " << k;
      }
      conv_fixture::expect_arenas_settled(arenas);
      // The input went back: the output is the one block left (with its alignment padding).
      EXPECT_GE(arenas.heap().used(), out.numel() * 4);
      // Aligning a block to 64 bytes can cost at most 63, so 64 or more extra bytes mean that
      // something else is still held.
      EXPECT_LT(arenas.heap().used(), out.numel() * 4 + 64);
    }
    EXPECT_EQ(arenas.heap().used(), 0u) << "case " << i;
  }
}

// At every SIMD level: the depthwise kernels and the matrix product have one member per level.
TEST(Conv2d, MatchesReferenceOverTable) {
  conv_fixture::at_every_simd_level(expect_conv2d_matches_reference);
}

TEST(Conv2d, BatchEqualsStackedSingleVolumes) {
  for (std::size_t i = 0; i < conv_fixture::count("conv2d"); ++i) {
    FixtureCase fc(i);
    ASSERT_TRUE(fc.layer.has_value());
    const auto input = conv_fixture::load("conv2d", i, "input");
    // Only rank-4 inputs with at least two samples can be taken apart.
    if (fc.cfg[0] != 4 || fc.cfg[1] < 2) continue;
    tarvo::Arenas arenas(0, conv_fixture::kArenaBytes, conv_fixture::kArenaBytes);
    const TensorMut batch = fc.layer->forward(arenas, conv_fixture::heap_tensor(arenas, input));
    const std::vector<float> all = input.as_f32();
    // The batch is stored without gaps, so dividing by n gives the values per sample. A [2, 3, 4,
    // 5] input has per_in = 60, and sample 1 starts at value 60.
    const std::size_t n = input.shape[0], per_in = all.size() / n, per_out = batch.numel() / n;
    for (std::size_t s = 0; s < n; ++s) {
      const std::vector<float> one(all.begin() + static_cast<std::ptrdiff_t>(s * per_in),
                                   all.begin() + static_cast<std::ptrdiff_t>((s + 1) * per_in));
      const TensorMut single = fc.layer->forward(
          arenas, conv_fixture::heap_tensor(arenas, one, {input.shape[1], input.shape[2], input.shape[3]}));
      ASSERT_EQ(single.numel(), per_out);
      // Equality of bits, not closeness: the layer must run the same arithmetic for a sample
      // whether or not it has neighbours.
      EXPECT_EQ(std::memcmp(single.data(), batch.data() + s * per_out, per_out * sizeof(float)), 0)
          << "case " << i << " sample " << s;
    }
  }
}

TEST(Conv2d, BatchReadsEachSampleAtTheBatchStride) {
  // Two [2, 3, 4] samples 40 values apart (16 values of gap after each).
  std::vector<float> data(80);
  // The gaps are filled as well, with values unlike the samples, so a layer stepping by 24, the
  // size of a sample, instead of 40 would give a visibly different second result.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::sin(static_cast<float>(i));
  Param w(std::vector<float>(3 * 18), {3, 18});
  for (std::size_t i = 0; i < w.values.size(); ++i) w.values[i] = std::cos(static_cast<float>(i) * 0.3f);
  // The view is taken once the weight values are final; from here on w must neither be resized nor
  // destroyed while the layer is in use.
  const tarvo::Tensor wt = w.tensor();
  Conv2dConfig cfg;
  cfg.in_channels = 2;
  cfg.out_channels = 3;
  cfg.kernel_size = {3, 3};
  cfg.padding = {1, 1};
  const auto layer = Conv2d::create(cfg, wt, nullptr);
  ASSERT_TRUE(layer.ok());
  tarvo::Arenas arenas(0, 1 << 16, 1 << 16);
  // The declared length is 64, not 80: the second sample starts at 40 and ends at 40 + 24, and the
  // gap after it is not part of the tensor.
  const TensorMut batch =
      layer->forward(arenas, TensorMut::from_raw_parts(data.data(), 64, 4, tarvo::Shape{{2, 2, 3, 4}},
                                                       tarvo::Shape{{40, 12, 4, 1}}));
  for (std::size_t s = 0; s < 2; ++s) {
    const TensorMut one = layer->forward(
        arenas, TensorMut::from_raw_parts(data.data() + 40 * s, 24, 3, tarvo::Shape{{1, 2, 3, 4}},
                                          tarvo::Shape{{24, 12, 4, 1}}));
    // Each output is 3 channels of 3 * 4 positions, 36 values. They are packed in the result
    // although the input samples were not.
    EXPECT_EQ(std::memcmp(one.data(), batch.data() + s * 36, 36 * sizeof(float)), 0) << s;
  }
}

// A [C, H, W] volume of distinct values in a StackArena-free borrowed tensor.
struct Volume {
  std::vector<float> values;
  std::size_t c, h, w;
  // The vector is sized from the parameters, not from c, h and w: members are initialised in
  // declaration order, and `values` comes first.
  Volume(std::size_t c_, std::size_t h_, std::size_t w_) : values(c_ * h_ * w_), c(c_), h(h_), w(w_) {
    // Steps of a quarter are exact in float, so values stay distinct and a misplaced element shows
    // up in an exact comparison.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.25f - 3.0f;
  }
  // Lends the memory without copying it. Each call makes a new view of the same values, valid as
  // long as the Volume exists.
  TensorMut tensor() {
    const tarvo::Shape shape{{1, c, h, w}};
    return TensorMut::from_raw_parts(values.data(), values.size(), 3, shape,
                                     tarvo::contiguous_strides(shape));
  }
};

TEST(Conv2d, SpecialisedUnfoldingsEqualTheGeneralOne) {
  struct Case {
    std::size_t c, h, w, kh, kw, sh, sw, ph, pw;
  };
  const Case cases[] = {
      {3, 4, 5, 1, 1, 1, 1, 0, 0},  // 1x1 copy
      {2, 1, 7, 1, 3, 1, 1, 0, 0}, {2, 3, 7, 1, 3, 1, 1, 0, 1}, {2, 3, 9, 1, 3, 1, 2, 0, 1},
      {2, 3, 9, 1, 3, 2, 1, 1, 0}, {3, 5, 8, 1, 3, 2, 3, 1, 2}, {1, 1, 3, 1, 3, 1, 1, 0, 0},
  };
  for (const Case& k : cases) {
    Volume v(k.c, k.h, k.w);
    // Dereferenced without a check, so each row of the table must have a kernel that fits its
    // padded input.
    const std::size_t hout = *tarvo::conv_output_size(k.h, k.kh, k.sh, k.ph, 1);
    const std::size_t wout = *tarvo::conv_output_size(k.w, k.kw, k.sw, k.pw, 1);
    // The heap arena has no room at all, so both unfoldings must take their memory from the stack
    // arena.
    tarvo::Arenas arenas(0, 1 << 16, 0);
    const TensorMut special =
        tarvo::conv2d::im2col(arenas, v.tensor(), k.kh, k.kw, k.sh, k.sw, k.ph, k.pw, 1, 1, hout, wout);
    // `special` is still alive here, so the general result is placed beside it and cannot
    // overwrite it before the comparison.
    const TensorMut general = tarvo::conv2d::im2col_general(arenas, v.tensor(), k.kh, k.kw, k.sh, k.sw, k.ph,
                                                            k.pw, 1, 1, hout, wout);
    // One row per channel and tap, one column per output position. The case {2, 3, 9} with a 1x3
    // kernel, width stride 2 and padding 1 gives 6 rows and 3 * 5 = 15 columns.
    ASSERT_EQ(conv_fixture::dims_of(special), (std::vector<std::size_t>{k.c * k.kh * k.kw, hout * wout}));
    EXPECT_EQ(conv_fixture::dims_of(special), conv_fixture::dims_of(general));
    EXPECT_EQ(conv_fixture::values_of(special), conv_fixture::values_of(general))
        << k.c << "x" << k.h << "x" << k.w << " kernel " << k.kh << "x" << k.kw;
  }
}

TEST(Conv2d, StridedPointwiseUnfoldingPicksEverySecondRowAndColumn) {
  Volume v(1, 4, 6);
  tarvo::Arenas arenas(0, 4096, 0);
  // The sizes 2 and 3 follow from the strides: (4 - 1) / 2 + 1 rows and (6 - 1) / 2 + 1 columns.
  const TensorMut columns = tarvo::conv2d::im2col(arenas, v.tensor(), 1, 1, 2, 2, 0, 0, 1, 1, 2, 3);
  // A row is 6 values long, so rows 0 and 2 start at 0 and 12, and columns 0, 2 and 4 are added to
  // each.
  const std::vector<float> expected{v.values[0],  v.values[2],  v.values[4],
                                    v.values[12], v.values[14], v.values[16]};
  EXPECT_EQ(conv_fixture::values_of(columns), expected);
}

// A Plain layer reads its volume in place where the matrix product can (see
// gemm::UnfoldedVolume); the result must be the bits of the unfolded matrix times the packed
// weight plus the bias, at every level, over geometries around the product's panels (8, 16 and
// 32 positions, panels across output rows), its packing block (sums of 256) and its
// micro-kernel width (5 .. 13 output channels), with padding, strides and dilations. Where the
// volume is read in place, nothing is written to the stack slots the unfolding would fill.
TEST(Conv2d, PlainLayerEqualsUnfoldingTimesWeight) {
  struct Case {
    std::size_t c, h, w, o, kh, kw, sh, sw, ph, pw, dh, dw;
  };
  // Many rows sit just on or beside a limit: widths 16 and 17 give one full panel and one position
  // more, while 257 channels with a 1x1 kernel make sums one term longer than a block of 256.
  const Case cases[] = {
      {2, 1, 263, 40, 1, 8, 1, 4, 0, 0, 1, 1}, {40, 2, 64, 40, 2, 3, 1, 1, 0, 1, 1, 1},
      {40, 1, 64, 44, 1, 1, 1, 1, 0, 0, 1, 1}, {64, 3, 32, 64, 3, 3, 1, 1, 0, 1, 1, 1},
      {64, 1, 96, 64, 1, 3, 1, 2, 0, 1, 1, 1}, {3, 5, 7, 6, 3, 3, 1, 1, 1, 1, 1, 1},
      {2, 9, 4, 5, 3, 3, 2, 1, 2, 0, 1, 1},    {3, 6, 11, 7, 3, 3, 1, 2, 2, 3, 2, 2},
      {1, 1, 16, 13, 1, 5, 1, 1, 0, 2, 1, 1},  {1, 1, 17, 12, 1, 5, 1, 1, 0, 2, 1, 1},
      {2, 4, 5, 9, 2, 2, 1, 1, 0, 0, 1, 1},    {16, 1, 24, 8, 1, 16, 1, 1, 0, 7, 1, 1},
      {257, 1, 8, 6, 1, 1, 1, 1, 0, 0, 1, 1},  {3, 2, 50, 7, 2, 43, 1, 1, 1, 21, 1, 1},
      {4, 1, 30, 5, 1, 3, 1, 3, 0, 1, 1, 1},   {2, 3, 3, 6, 3, 3, 1, 1, 1, 1, 1, 1},
      {2, 2, 3, 8, 1, 1, 1, 1, 0, 0, 1, 1},    {5, 1, 40, 4, 1, 3, 1, 1, 0, 1, 1, 1},
      {2, 3, 8, 7, 1, 3, 1, 1, 1, 1, 1, 1},    {3, 4, 33, 6, 1, 1, 2, 2, 0, 0, 1, 1},
      {3, 4, 40, 8, 3, 3, 1, 1, 1, 1, 1, 1},   {4, 5, 48, 6, 2, 3, 1, 1, 0, 0, 2, 2},
  };
  for (const auto level : tarvo_test::available_levels()) {
    // Forced before the layer is created, so that the packed weight, the reference product and the
    // forward pass belong to one level.
    const tarvo_test::ForcedLevel forced(level);
    for (const Case& k : cases) {
      const std::size_t cols = k.c * k.kh * k.kw;
      std::vector<float> w(k.o * cols), b(k.o);
      // Sine values do not add up exactly, so a change in the order of the sums is likely to show
      // in the bits.
      for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::sin(static_cast<float>(i) * 0.61f);
      for (std::size_t i = 0; i < b.size(); ++i) b[i] = 0.3f * static_cast<float>(i) - 1.0f;
      const Param weight(w, {k.o, cols}), bias(b, {k.o});
      const tarvo::Tensor wt = weight.tensor(), bt = bias.tensor();
      Conv2dConfig cfg;
      cfg.in_channels = k.c;
      cfg.out_channels = k.o;
      cfg.kernel_size = {k.kh, k.kw};
      cfg.stride = {k.sh, k.sw};
      cfg.padding = {k.ph, k.pw};
      cfg.dilation = {k.dh, k.dw};
      const auto layer = Conv2d::create(cfg, wt, &bt);
      ASSERT_TRUE(layer.ok());
      const auto [hout, wout] = *layer->output_size(k.h, k.w);
      const std::string what = std::string(tarvo::simd::level_name(level)) + " " + std::to_string(k.c) + "x" +
                               std::to_string(k.h) + "x" + std::to_string(k.w) + " kernel " +
                               std::to_string(k.kh) + "x" + std::to_string(k.kw) +
                               " o=" + std::to_string(k.o);
      Volume v(k.c, k.h, k.w);
      // Replaces the evenly spaced default values, for the same reason as with the weight.
      for (std::size_t i = 0; i < v.values.size(); ++i) v.values[i] = std::cos(static_cast<float>(i) * 0.37f);

      tarvo::Arenas arenas(0, 1 << 20, 1 << 20);
      // Declared outside the block below because `product` merely borrows this memory, and the
      // values are needed after the block ends.
      std::vector<float> expected(k.o * hout * wout);
      {
        // Lives in an inner block so that its stack memory is given back before the bytes are
        // overwritten and the layer starts from the same position.
        TensorMut columns = tarvo::conv2d::im2col(arenas, v.tensor(), k.kh, k.kw, k.sh, k.sw, k.ph, k.pw,
                                                  k.dh, k.dw, hout, wout);
        const tarvo::Shape shape{{1, 1, k.o, hout * wout}};
        TensorMut product = TensorMut::from_raw_parts(expected.data(), expected.size(), 2, shape,
                                                      tarvo::contiguous_strides(shape));
        // Uses the layer's own packed weight, so a difference can come from reading the volume but
        // not from packing.
        tarvo::matmul(wt, columns, product, *layer->packed_weight);
        // Products are stored channel after channel, so the integer division finds the channel:
        // with 40 positions, element 85 belongs to channel 2.
        for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = b[i / (hout * wout)] + expected[i];
      }
      // The stack as the unfolding leaves it, poisoned: a volume read in place leaves it so.
      std::memset(arenas.stack().base(), 0x7f, arenas.stack().capacity());
      // The volume is borrowed memory outside both arenas, so a change in the stack bytes can only
      // come from the layer's temporaries.
      const TensorMut out = layer->forward(arenas, v.tensor());
      ASSERT_EQ(out.numel(), expected.size()) << what;
      EXPECT_EQ(std::memcmp(out.data(), expected.data(), expected.size() * sizeof(float)), 0) << what;

      const std::ptrdiff_t plane = static_cast<std::ptrdiff_t>(hout * wout);
      // Describes the product without its output and input addresses, which are null here. It is
      // used for the query below and must not be run.
      const tarvo::gemm::Problem problem{hout * wout,
                                         k.o,
                                         cols,
                                         nullptr,
                                         1,
                                         plane,
                                         {nullptr, 1, plane},
                                         {wt.data(), 1, static_cast<std::ptrdiff_t>(cols)}};
      // A single output position is expected to be unfolded whatever the product could do.
      const bool in_place = hout * wout > 1 && tarvo::gemm::reads_unfolded_at(level, problem);
      const auto* stack = reinterpret_cast<const unsigned char*>(arenas.stack().base());
      // The peak still includes the reference unfolding made earlier in these arenas, so the scan
      // covers the bytes that a second unfolding would fill again.
      const bool untouched =
          std::all_of(stack, stack + arenas.stack().peak(), [](unsigned char x) { return x == 0x7f; });
      // Checked in both directions: unfolding where in-place reading is possible fails, and so
      // does reading in place where the product does not support it.
      EXPECT_EQ(untouched, in_place) << what;
    }
  }
}

// Declared ahead because the test that calls it stands before its definition.
void check_depthwise_dispatch();

// Depthwise output of a configuration against the same layer run as Grouped
// with groups = C: the per-group unfolding and matrix product. The kernels run
// at every SIMD level the machine has.
TEST(Conv2d, DepthwiseDispatchEqualsPerChannelUnfolding) {
  for (const auto level :
       {tarvo::SimdLevel::None, tarvo::SimdLevel::Sse42, tarvo::SimdLevel::Avx2, tarvo::SimdLevel::Avx512}) {
    // Levels the machine cannot run are refused with false and skipped, so the number of levels
    // covered depends on the machine.
    if (!tarvo::simd::testing::force_level(level)) continue;
    SCOPED_TRACE(std::string(tarvo::simd::level_name(level)));
    check_depthwise_dispatch();
  }
  // The forced level outlasts the loop and would carry over into later tests. This line is reached
  // even after a failed ASSERT in the helper, which returns from the helper alone.
  tarvo::simd::testing::clear_forced_level();
}

void check_depthwise_dispatch() {
  struct Case {
    std::size_t c, m, h, w, kh, kw, sh, sw, ph, pw, dh, dw;
  };
  const Case cases[] = {
      {3, 1, 4, 40, 1, 1, 1, 1, 0, 0, 1, 1}, {3, 1, 5, 9, 1, 1, 2, 2, 0, 0, 1, 1},   // 1x1 kernel
      {2, 1, 4, 9, 1, 1, 1, 1, 0, 1, 1, 1},                                          // 1x1 padded: unfolding
      {4, 1, 2, 96, 1, 3, 1, 1, 0, 1, 1, 1}, {4, 2, 1, 48, 1, 3, 1, 2, 0, 1, 1, 1},  // 1x3 kernel
      {2, 1, 3, 12, 1, 3, 1, 1, 0, 2, 1, 2},                                         // 1x3 dilated: unfolding
      {3, 1, 6, 41, 3, 3, 1, 1, 1, 1, 1, 1}, {2, 3, 6, 33, 3, 3, 2, 2, 1, 1, 1, 1},  // 3x3 kernel
      {2, 1, 5, 20, 3, 3, 1, 3, 1, 1, 1, 1}, {2, 1, 5, 10, 3, 3, 1, 1, 3, 3, 1, 1},
      {2, 2, 7, 9, 5, 5, 1, 1, 2, 2, 1, 1},  // 5x5: unfolding
  };
  for (const Case& k : cases) {
    // Each channel has m kernels of its own: {4, 2} gives 8 weight rows, and a 1x3 kernel gives
    // each row 3 taps.
    const std::size_t o = k.c * k.m, taps = k.kh * k.kw;
    std::vector<float> w(o * taps), b(o);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::cos(static_cast<float>(i) * 0.7f);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = 0.1f * static_cast<float>(i);
    const Param weight(w, {o, taps}), bias(b, {o});
    const tarvo::Tensor wt = weight.tensor(), bt = bias.tensor();
    Conv2dConfig cfg;
    cfg.in_channels = k.c;
    cfg.out_channels = o;
    cfg.groups = k.c;
    cfg.kernel_size = {k.kh, k.kw};
    cfg.stride = {k.sh, k.sw};
    cfg.padding = {k.ph, k.pw};
    cfg.dilation = {k.dh, k.dw};
    cfg.algorithm = Conv2dAlgorithm::Depthwise;
    const auto depthwise = Conv2d::create(cfg, wt, &bt);
    // One configuration and one weight serve both layers: with groups equal to the channels, a
    // grouped layer also has one channel per group and therefore the same number of columns.
    cfg.algorithm = Conv2dAlgorithm::Grouped;
    const auto grouped = Conv2d::create(cfg, wt, &bt);
    ASSERT_TRUE(depthwise.ok() && grouped.ok());
    Volume v(k.c, k.h, k.w);
    tarvo::Arenas arenas(0, 1 << 20, 1 << 20);
    const TensorMut a = depthwise->forward(arenas, v.tensor());
    const TensorMut g = grouped->forward(arenas, v.tensor());
    ASSERT_EQ(conv_fixture::dims_of(a), conv_fixture::dims_of(g));
    for (std::size_t i = 0; i < a.numel(); ++i) {
      // The two routes need not round alike, so the limit is 1e-4 near zero and grows with the
      // value: at 9 it is 1e-3.
      ASSERT_NEAR(a.data()[i], g.data()[i], 1e-4f * (1.0f + std::fabs(g.data()[i])))
          << "kernel " << k.kh << "x" << k.kw << " at " << i;
    }
  }
}

TEST(Conv2d, BiasIsAddedOnEveryAlgorithm) {
  // An all-zero weight leaves exactly the bias in every position of its channel.
  for (const auto alg : {Conv2dAlgorithm::Plain, Conv2dAlgorithm::Grouped, Conv2dAlgorithm::Depthwise}) {
    const std::size_t c = 2, o = 4, groups = 2;
    // Plain weights span both input channels, 18 columns; the other two algorithms see one channel
    // per group, 9 columns.
    const std::size_t cols = alg == Conv2dAlgorithm::Plain ? c * 9 : 9;
    const Param weight(std::vector<float>(o * cols, 0.0f), {o, cols});
    const Param bias({1.5f, -2.0f, 0.25f, 8.0f}, {o});
    const tarvo::Tensor wt = weight.tensor(), bt = bias.tensor();
    Conv2dConfig cfg;
    cfg.in_channels = c;
    cfg.out_channels = o;
    cfg.groups = groups;
    cfg.kernel_size = {3, 3};
    cfg.padding = {1, 1};
    cfg.algorithm = alg;
    const auto layer = Conv2d::create(cfg, wt, &bt);
    ASSERT_TRUE(layer.ok());
    Volume v(c, 3, 5);
    tarvo::Arenas arenas(0, 1 << 16, 1 << 16);
    const TensorMut out = layer->forward(arenas, v.tensor());
    // Each channel has 3 * 5 = 15 positions, so element 17 must be the bias of channel 1, -2.
    // Exact comparison works because nothing but zeros is added to it.
    for (std::size_t i = 0; i < out.numel(); ++i) ASSERT_EQ(out.data()[i], bias.values[i / 15]);
  }
}

TEST(Conv2d, BatchOfOneIsRelabelledInPlace) {
  const Param weight(std::vector<float>(2 * 9, 0.5f), {2, 9});
  const tarvo::Tensor wt = weight.tensor();
  Conv2dConfig cfg;
  cfg.in_channels = 1;
  cfg.out_channels = 2;
  cfg.kernel_size = {3, 3};
  cfg.padding = {1, 1};
  const auto layer = Conv2d::create(cfg, wt, nullptr);
  ASSERT_TRUE(layer.ok());
  tarvo::Arenas arenas(0, 1 << 16, 1 << 16);
  const TensorMut out =
      layer->forward(arenas, conv_fixture::heap_tensor(arenas, std::vector<float>(20, 1.0f), {1, 1, 4, 5}));
  EXPECT_EQ(conv_fixture::dims_of(out), (std::vector<std::size_t>{1, 2, 4, 5}));
  // Adding the batch dimension of one must leave strides that still describe a dense tensor.
  EXPECT_TRUE(out.is_standard_layout());
  // One block holds the result: 40 values placed (aligned) after the input,
  // which is gone.
  EXPECT_EQ(arenas.heap().used(), (r64(20 * 4) - 20 * 4) + 40 * 4);
}

// Peak bytes of each arena during one call, from the order in which the layer
// takes and gives back memory: the model files' arena sizes depend on it.
TEST(Conv2d, ArenaPeaksFollowTheReleaseOrder) {
  struct Case {
    const char* what;
    Conv2dAlgorithm alg;
    std::size_t n, c, h, w, o, kh, kw, ph, pw;  // n = 0: a rank-3 volume
    std::size_t stack_peak, heap_peak;
  };
  // Bytes of one input volume, 640, already a multiple of 64.
  const std::size_t in3 = 4 * 4 * 5 * 8;  // [4, 5, 8]
  // Nested r64 calls follow the order of allocation, each block starting at the next multiple of
  // 64. In the grouped row the padded copy of 560 is rounded to 576, columns of 2880 end at 3456,
  // and the product adds 480, which makes 3936.
  const Case cases[] = {
      // Padded copy [4, 7, 10], then columns [36, 40].
      {"plain padded", Conv2dAlgorithm::Plain, 0, 4, 5, 8, 6, 3, 3, 1, 1, r64(4 * 4 * 7 * 10) + 4 * 36 * 40,
       r64(in3) + 4 * 6 * 40},
      // Columns [36, 18] straight from the volume.
      {"plain unpadded", Conv2dAlgorithm::Plain, 0, 4, 5, 8, 6, 3, 3, 0, 0, 4 * 36 * 18,
       r64(in3) + 4 * 6 * 18},
      // Per group: padded [2, 7, 10], columns [18, 40], product [3, 40].
      {"grouped", Conv2dAlgorithm::Grouped, 0, 4, 5, 8, 6, 3, 3, 1, 1,
       r64(r64(4 * 2 * 7 * 10) + 4 * 18 * 40) + 4 * 3 * 40, r64(in3) + 4 * 6 * 40},
      // The 3x3 kernel takes no temporary.
      {"depthwise kernel", Conv2dAlgorithm::Depthwise, 0, 4, 5, 8, 8, 3, 3, 1, 1, 0, r64(in3) + 4 * 8 * 40},
      // Per channel: padded [1, 9, 12], columns [25, 40].
      {"depthwise unfolding", Conv2dAlgorithm::Depthwise, 0, 4, 5, 8, 4, 5, 5, 2, 2,
       r64(4 * 9 * 12) + 4 * 25 * 40, r64(in3) + 4 * 4 * 40},
      // Input [3, 4, 5, 8], result [3, 6, 5, 8], one sample block at a time.
      {"batch of three", Conv2dAlgorithm::Plain, 3, 4, 5, 8, 6, 3, 3, 1, 1, r64(4 * 4 * 7 * 10) + 4 * 36 * 40,
       r64(r64(3 * in3) + 3 * 4 * 6 * 40) + 4 * 6 * 40},
  };
  for (const Case& k : cases) {
    const std::size_t groups =
        k.alg == Conv2dAlgorithm::Grouped ? 2 : (k.alg == Conv2dAlgorithm::Depthwise ? k.c : 1);
    // A depthwise weight has the taps of one channel in each row; the other algorithms multiply
    // the taps by the channels of a group.
    const std::size_t cols = (k.alg == Conv2dAlgorithm::Depthwise ? 1 : k.c / groups) * k.kh * k.kw;
    const Param weight(std::vector<float>(k.o * cols, 0.5f), {k.o, cols});
    const tarvo::Tensor wt = weight.tensor();
    Conv2dConfig cfg;
    cfg.in_channels = k.c;
    cfg.out_channels = k.o;
    cfg.groups = groups;
    cfg.kernel_size = {k.kh, k.kw};
    cfg.padding = {k.ph, k.pw};
    cfg.algorithm = k.alg;
    const auto layer = Conv2d::create(cfg, wt, nullptr);
    ASSERT_TRUE(layer.ok()) << k.what;
    // Peaks cover the whole life of an arena, so reusing one across rows would let a large case
    // hide a smaller one.
    tarvo::Arenas arenas(0, 1 << 20, 1 << 20);
    std::vector<std::size_t> dims{k.c, k.h, k.w};
    if (k.n != 0) dims.insert(dims.begin(), k.n);
    std::size_t count = 1;
    for (std::size_t d : dims) count *= d;
    {
      const TensorMut out =
          layer->forward(arenas, conv_fixture::heap_tensor(arenas, std::vector<float>(count, 1.0f), dims));
      EXPECT_EQ(arenas.stack().peak(), k.stack_peak) << k.what;
      // This peak includes the input, which is built in the same heap arena before the layer takes
      // it over.
      EXPECT_EQ(arenas.heap().peak(), k.heap_peak) << k.what;
      conv_fixture::expect_arenas_settled(arenas);
    }
    EXPECT_EQ(arenas.heap().used(), 0u) << k.what;
  }
}

TEST(Conv2d, CreateRefusesBrokenConfigurations) {
  struct Case {
    const char* what;
    Conv2dConfig cfg;
    std::vector<std::size_t> weight_dims;
    std::size_t bias_len;  // 0: no bias
    tarvo::ConvConfigError error;
  };
  // Takes only the fields the rows vary; padding and dilation keep the defaults of Conv2dConfig.
  auto cfg = [](std::size_t c, std::size_t o, std::size_t groups, tarvo::UsizePair k, tarvo::UsizePair s,
                Conv2dAlgorithm alg) {
    Conv2dConfig x;
    x.in_channels = c;
    x.out_channels = o;
    x.groups = groups;
    x.kernel_size = k;
    x.stride = s;
    x.algorithm = alg;
    return x;
  };
  using E = tarvo::ConvConfigError;
  const auto P = Conv2dAlgorithm::Plain, G = Conv2dAlgorithm::Grouped, D = Conv2dAlgorithm::Depthwise;
  // Rows are built so that the named rule is the one broken. The grouped weight needs 4 / 2 * 3 =
  // 6 columns and is given the 12 of an ungrouped layer. In the overflow row the taps are 2^40 *
  // 2^40 = 2^80, which would wrap to 0 in a 64-bit size, so the error must be SizeOverflow and not
  // a mere shape mismatch.
  const Case cases[] = {
      {"zero stride h", cfg(2, 3, 1, {3, 3}, {0, 1}, P), {3, 18}, 0, E::ZeroStride},
      {"zero stride w", cfg(2, 3, 1, {3, 3}, {1, 0}, P), {3, 18}, 0, E::ZeroStride},
      {"zero kernel", cfg(2, 3, 1, {0, 3}, {1, 1}, P), {3, 0}, 0, E::ZeroKernel},
      {"zero groups", cfg(4, 6, 0, {1, 1}, {1, 1}, G), {6, 2}, 0, E::ZeroGroups},
      {"groups do not divide C", cfg(3, 6, 2, {1, 1}, {1, 1}, G), {6, 1}, 0, E::GroupsDoNotDivide},
      {"groups do not divide O", cfg(4, 5, 2, {1, 1}, {1, 1}, G), {5, 2}, 0, E::GroupsDoNotDivide},
      {"depthwise O < C", cfg(4, 2, 4, {3, 3}, {1, 1}, D), {2, 9}, 0, E::DepthMultiplier},
      {"depthwise O not m*C", cfg(4, 6, 4, {3, 3}, {1, 1}, D), {6, 9}, 0, E::DepthMultiplier},
      {"depthwise C = 0", cfg(0, 6, 1, {3, 3}, {1, 1}, D), {6, 9}, 0, E::DepthMultiplier},
      {"plain weight columns", cfg(2, 3, 1, {3, 3}, {1, 1}, P), {3, 9}, 0, E::WeightShape},
      {"plain weight rows", cfg(2, 3, 1, {3, 3}, {1, 1}, P), {4, 18}, 0, E::WeightShape},
      {"weight rank 3", cfg(2, 3, 1, {3, 3}, {1, 1}, P), {3, 2, 9}, 0, E::WeightShape},
      {"grouped weight", cfg(4, 6, 2, {1, 3}, {1, 1}, G), {6, 12}, 0, E::WeightShape},
      {"depthwise weight", cfg(2, 4, 2, {3, 3}, {1, 1}, D), {4, 18}, 0, E::WeightShape},
      {"short bias", cfg(2, 3, 1, {3, 3}, {1, 1}, P), {3, 18}, 2, E::BiasShape},
      {"long bias", cfg(2, 3, 1, {3, 3}, {1, 1}, P), {3, 18}, 4, E::BiasShape},
      {"taps overflow",
       cfg(2, 3, 1, {std::size_t{1} << 40, std::size_t{1} << 40}, {1, 1}, P),
       {3, 1},
       0,
       E::SizeOverflow},
  };
  for (const Case& k : cases) {
    std::size_t n = 1;
    for (std::size_t d : k.weight_dims) n *= d;
    const Param weight(std::vector<float>(n, 1.0f), k.weight_dims);
    const Param bias(std::vector<float>(k.bias_len, 1.0f), {k.bias_len});
    const tarvo::Tensor wt = weight.tensor(), bt = bias.tensor();
    // Length 0 selects a null bias, so rows that are not about the bias cannot fail because of it.
    const auto built = Conv2d::create(k.cfg, wt, k.bias_len ? &bt : nullptr);
    ASSERT_FALSE(built.ok()) << k.what;
    EXPECT_EQ(built.error().message, tarvo::describe(k.error)) << k.what;
  }
}

TEST(Conv2d, OutputSizeIsCheckedArithmetic) {
  // Worked out as (5 + 2 * 1 - 2 - 1) / 2 + 1 = 3.
  EXPECT_EQ(tarvo::conv_output_size(5, 3, 2, 1, 1), 3u);  // H = 5, kh = 3, pad 1, stride 2
  // The division rounds down: 7 / 2 is 3, plus 1 gives 4, and the last padded column is not
  // reached.
  EXPECT_EQ(tarvo::conv_output_size(8, 3, 2, 1, 1), 4u);
  EXPECT_EQ(tarvo::conv_output_size(9, 3, 1, 2, 2), 9u);  // dilation 2 and padding 2 keep the size
  EXPECT_EQ(tarvo::conv_output_size(3, 3, 1, 0, 1), 1u);  // kernel = input
  EXPECT_FALSE(tarvo::conv_output_size(2, 3, 1, 0, 1));   // kernel beyond the input
  EXPECT_FALSE(tarvo::conv_output_size(1, 3, 1, 0, 2));   // dilated kernel beyond the input
  EXPECT_EQ(tarvo::conv_output_size(1, 5, 1, 2, 1), 1u);  // fits thanks to the padding
  EXPECT_FALSE(tarvo::conv_output_size(4, 3, 0, 1, 1));   // zero stride
  EXPECT_FALSE(tarvo::conv_output_size(4, 0, 1, 1, 1));   // zero kernel
  const std::size_t max = SIZE_MAX;
  EXPECT_FALSE(tarvo::conv_output_size(max, 1, 1, 1, 1));      // H + 2p wraps
  EXPECT_FALSE(tarvo::conv_output_size(4, 3, 1, max / 2, 1));  // 2p wraps
  EXPECT_FALSE(tarvo::conv_output_size(4, 3, 1, 1, max));      // d(k - 1) wraps
  // The largest extent that still works: adding the padding of 2 gives exactly SIZE_MAX without
  // wrapping.
  EXPECT_EQ(tarvo::conv_output_size(max - 2, 1, 1, 1, 1), max);

  const Param weight(std::vector<float>(9, 1.0f), {1, 9});
  const tarvo::Tensor wt = weight.tensor();
  Conv2dConfig cfg;
  cfg.in_channels = 1;
  cfg.out_channels = 1;
  cfg.kernel_size = {3, 3};
  // Rows are unpadded and columns padded, so height and width give different answers and swapping
  // them would be noticed.
  cfg.padding = {0, 1};
  const auto layer = Conv2d::create(cfg, wt, nullptr);
  ASSERT_TRUE(layer.ok());
  // Height gives 3 - 3 + 1 = 1, width gives 96 + 2 - 3 + 1 = 96.
  EXPECT_EQ(layer->output_size(3, 96), (tarvo::UsizePair{1, 96}));
  EXPECT_FALSE(layer->output_size(2, 96));  // two frames under a kernel of three

  // Given the extent the network will feed, the layer refuses to be built for it.
  cfg.input_hw = tarvo::UsizePair{3, 96};
  EXPECT_TRUE(Conv2d::create(cfg, wt, nullptr).ok());
  cfg.input_hw = tarvo::UsizePair{2, 96};
  EXPECT_EQ(Conv2d::create(cfg, wt, nullptr).error().message,
            tarvo::describe(tarvo::ConvConfigError::KernelLargerThanInput));
  // An extent that wraps is reported with the same error as a kernel that does not fit, since in
  // both cases there is no output size.
  cfg.input_hw = tarvo::UsizePair{3, SIZE_MAX};  // W + 2 * pad_w wraps
  EXPECT_EQ(Conv2d::create(cfg, wt, nullptr).error().message,
            tarvo::describe(tarvo::ConvConfigError::KernelLargerThanInput));
}

}  // namespace
