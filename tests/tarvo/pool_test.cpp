// MaxPool2d and AdaptiveMaxPool2d against the float64 reference (exact: a
// maximum is one of its inputs), the ceiling rule, NaN, -inf and empty windows.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "conv_fixture.h"
#include "tarvo/layers/adaptive_max_pool_2d.h"
#include "tarvo/layers/max_pool_2d.h"

namespace {

// Runs the two pooling layers on stored reference cases and on small inputs built by hand. The
// table tests load a case's configuration and input, run forward in fresh arenas, pass the result
// to expect_values and then check how much heap is still in use. That check sits outside the inner
// scope, because the output holds its block until it is destroyed. expect_values compares the
// shapes first, so its loop cannot index past a smaller output. Its ASSERT macros return from the
// helper alone, and the calling test goes on.
void expect_values(const tarvo::Tensor& out, const support::NpyArray& expected, const std::string& what) {
  ASSERT_EQ(conv_fixture::dims_of(out), expected.shape) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(conv_fixture::same(out.data()[i], static_cast<float>(expected.values[i])))
        << what << " at " << i << ": " << out.data()[i] << " vs " << expected.values[i];
  }
}

TEST(MaxPool2d, MatchesReferenceOverTable) {
  for (std::size_t i = 0; i < conv_fixture::count("maxpool"); ++i) {
    const auto c = conv_fixture::config("maxpool", i);
    // Entries 5 to 12 are kernel, stride, padding and dilation, two values each with rows first,
    // and entry 13 is the ceiling flag. The order must stay that of create's arguments.
    const auto layer =
        tarvo::MaxPool2d::create({c[5], c[6]}, {c[7], c[8]}, {c[9], c[10]}, {c[11], c[12]}, c[13] != 0);
    ASSERT_TRUE(layer.ok()) << i;
    tarvo::Arenas arenas(0, conv_fixture::kArenaBytes, conv_fixture::kArenaBytes);
    const auto input = conv_fixture::load("maxpool", i, "input");
    const tarvo::TensorMut x = conv_fixture::heap_tensor(arenas, input);
    // Taken before forward, so the later comparison shows that the output's block went back and
    // the input's did not.
    const std::size_t used_by_input = arenas.heap().used();
    {
      const tarvo::TensorMut out = layer->forward(arenas, x);
      EXPECT_EQ(out.storage().kind(), tarvo::TensorStorage::Kind::HeapBlock);
      expect_values(out, conv_fixture::load("maxpool", i, "expected"), "maxpool case " + std::to_string(i));
      conv_fixture::expect_arenas_settled(arenas);
    }
    // The input belongs to its owner and is left alone.
    EXPECT_EQ(arenas.heap().used(), used_by_input);
    EXPECT_EQ(conv_fixture::values_of(x).size(), input.size());
  }
}

TEST(MaxPool2d, OutputSizeForDim) {
  struct Case {
    bool ceil;
    std::int64_t input, kernel, stride, padding, dilation, expected;
  };
  // With span = input + 2 * padding - dilation * (kernel - 1) - 1, the size is span / stride + 1.
  // The first row gives (7 + 2 - 2 - 1) / 2 + 1 = 4. For the dropped window the ceiling gives 3,
  // but the third window would start at 6, past 4 + 1 = 5, so 2 remain. A span of -3 with stride 2
  // rounds down to -2 and gives -1; truncation would give 0.
  const Case cases[] = {
      {false, 7, 3, 2, 1, 1, 4},
      {true, 6, 3, 2, 0, 1, 3},
      {false, 6, 3, 2, 0, 1, 2},
      {false, 10, 2, 2, 0, 1, 5},
      {true, 10, 2, 2, 0, 1, 5},
      {false, 5, 2, 2, 0, 1, 2},
      {true, 5, 2, 2, 0, 1, 3},
      {false, 9, 3, 3, 2, 2, 3},
      {true, 9, 3, 3, 2, 2, 4},
      // The last window would start inside the right padding: not counted.
      {true, 4, 2, 3, 1, 1, 2},
      // A kernel beyond the padded input: Euclidean division gives a negative size.
      {false, 2, 5, 2, 0, 1, -1},
      {true, 2, 5, 2, 0, 1, 0},
      {false, 1, 3, 1, 0, 1, -1},
      {false, 1, 2, 2, 0, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        tarvo::MaxPool2d::output_size_for_dim(c.ceil, c.input, c.kernel, c.stride, c.padding, c.dilation),
        c.expected)
        << c.ceil << " " << c.input << " " << c.kernel << " " << c.stride << " " << c.padding;
  }
}

TEST(MaxPool2d, CreateRefusesZeroStrideAndHugeParameters) {
  const auto zero = tarvo::MaxPool2d::create({2, 2}, {2, 0}, {0, 0}, {1, 1}, false);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message, tarvo::describe(tarvo::ConvConfigError::ZeroStride));
  // 2^62 fits a size_t, but twice that padding is 2^63, one more than a signed 64-bit size can
  // hold.
  const std::size_t huge = std::size_t{1} << 62;
  EXPECT_EQ(tarvo::MaxPool2d::create({2, 2}, {2, 2}, {huge, 0}, {1, 1}, false).error().message,
            tarvo::describe(tarvo::ConvConfigError::SizeOverflow));
  EXPECT_EQ(tarvo::MaxPool2d::create({3, huge}, {1, 1}, {0, 0}, {1, 4}, true).error().message,
            tarvo::describe(tarvo::ConvConfigError::SizeOverflow));
  const auto unet = tarvo::MaxPool2d::create({2, 2}, {2, 2}, {0, 0}, {1, 1}, false);
  ASSERT_TRUE(unet.ok());
  EXPECT_EQ(unet->output_size(5, 8), (tarvo::UsizePair{2, 4}));
  // One row under a 2x2 kernel pools to no rows; a 5x1 kernel with stride 1 has
  // a negative size, which the network builder learns here.
  EXPECT_EQ(unet->output_size(1, 8), (tarvo::UsizePair{0, 4}));
  const auto tall = tarvo::MaxPool2d::create({5, 1}, {1, 1}, {0, 0}, {1, 1}, false);
  ASSERT_TRUE(tall.ok());
  EXPECT_FALSE(tall->output_size(1, 8).has_value());
  // Given an input size, create itself refuses the kernel that it accepted above without one. Five
  // rows fit exactly and give one output row.
  EXPECT_EQ(
      tarvo::MaxPool2d::create({5, 1}, {1, 1}, {0, 0}, {1, 1}, false, tarvo::UsizePair{1, 8}).error().message,
      tarvo::describe(tarvo::ConvConfigError::KernelLargerThanInput));
  EXPECT_TRUE(tarvo::MaxPool2d::create({5, 1}, {1, 1}, {0, 0}, {1, 1}, false, tarvo::UsizePair{5, 8}).ok());
}

TEST(MaxPool2d, StridedViewEqualsDenseCopy) {
  // The [2, 4, 5] input seen transposed in its last two dimensions.
  std::vector<float> data(40);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::sin(static_cast<float>(i) * 1.7f);
  // Element (c, y, x) lies at 20c + y + 5x, so neighbours along x are five floats apart. The dense
  // copy below reads by the same formula.
  const tarvo::Tensor transposed = tarvo::Tensor::from_raw_parts(
      data.data(), data.size(), 3, tarvo::Shape{{1, 2, 5, 4}}, tarvo::Shape{{20, 20, 1, 5}});
  std::vector<float> dense(40);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t y = 0; y < 5; ++y)
      for (std::size_t x = 0; x < 4; ++x) dense[c * 20 + y * 4 + x] = data[c * 20 + x * 5 + y];
  const conv_fixture::Param dense_param(dense, {2, 5, 4});
  // The ceiling matters in the last dimension: a span of 4 + 2 - 2 - 1 = 3 with stride 2 gives 3
  // columns instead of 2.
  const auto layer = tarvo::MaxPool2d::create({2, 3}, {1, 2}, {1, 1}, {1, 1}, true);
  ASSERT_TRUE(layer.ok());
  tarvo::Arenas arenas(0, 4096, 4096);
  const tarvo::TensorMut a = layer->forward(arenas, transposed);
  const tarvo::TensorMut b = layer->forward(arenas, dense_param.tensor());
  EXPECT_EQ(conv_fixture::dims_of(a), conv_fixture::dims_of(b));
  EXPECT_EQ(conv_fixture::values_of(a), conv_fixture::values_of(b));
}

TEST(MaxPool2d, PaddedCornerReturnsTheOneRealValue) {
  const auto layer = tarvo::MaxPool2d::create({2, 2}, {1, 1}, {1, 1}, {1, 1}, false);
  ASSERT_TRUE(layer.ok());
  // All values are negative, so a padding cell counted as 0 would win every window that touches
  // the border.
  const conv_fixture::Param x({-3.0f, -4.0f, -5.0f, -6.0f}, {1, 2, 2});
  tarvo::Arenas arenas(0, 4096, 4096);
  const tarvo::TensorMut out = layer->forward(arenas, x.tensor());
  ASSERT_EQ(conv_fixture::dims_of(out), (std::vector<std::size_t>{1, 3, 3}));
  EXPECT_EQ(out.data()[0], -3.0f);  // never the padding's 0
  EXPECT_EQ(out.data()[8], -6.0f);
}

TEST(AdaptiveMaxPool2d, MatchesReferenceOverTable) {
  for (std::size_t i = 0; i < conv_fixture::count("adaptive"); ++i) {
    const auto c = conv_fixture::config("adaptive", i);
    const tarvo::AdaptiveMaxPool2d layer{{c[5], c[6]}};
    tarvo::Arenas arenas(0, conv_fixture::kArenaBytes, conv_fixture::kArenaBytes);
    {
      // The input is handed over as a temporary, unlike in the MaxPool2d table test, so no block
      // may remain once the output is gone.
      const tarvo::TensorMut out = layer.forward(
          arenas, conv_fixture::heap_tensor(arenas, conv_fixture::load("adaptive", i, "input")));
      expect_values(out, conv_fixture::load("adaptive", i, "expected"), "adaptive case " + std::to_string(i));
      conv_fixture::expect_arenas_settled(arenas);
    }
    EXPECT_EQ(arenas.heap().used(), 0u);  // the input was released
  }
}

TEST(AdaptiveMaxPool2d, EmptyOutputReadsNothing) {
  tarvo::Arenas arenas(0, 4096, 4096);
  // An input whose data cannot be read: no elements behind its shape.
  tarvo::TensorMut input = tarvo::TensorMut::from_raw_parts(nullptr, 0, 3, tarvo::Shape{{1, 2, 4, 4}},
                                                            tarvo::Shape{{32, 16, 4, 1}});
  // Only the row count is zero; the two channels and three columns must survive in the result's
  // shape.
  const tarvo::TensorMut out = tarvo::AdaptiveMaxPool2d::forward(0, 3, arenas, std::move(input));
  EXPECT_EQ(conv_fixture::dims_of(out), (std::vector<std::size_t>{2, 0, 3}));
}

}  // namespace
