// Linear on rank 2, 3 and 4 inputs, strided views (the dense copy only where the layer needs
// one), forward_into column views, bias chunks, arena release order and construction refusals.

#include "tarvo/layers/linear.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include "tarvo/arena/arenas.h"
#include "tarvo/level_support.h"
#include "tarvo/matrix_support.h"

namespace {

using tarvo::Shape;
using tarvo::Tensor;
using tarvo::TensorMut;

struct Weights {
  std::size_t in, out;
  std::vector<float> w, b;
  Weights(std::size_t in_, std::size_t out_, std::mt19937& rng) : in(in_), out(out_), w(in_ * out_), b(out_) {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (auto& x : w) x = d(rng);
    for (auto& x : b) x = d(rng);
  }
  Tensor weight() const {
    return Tensor::from_raw_parts(w.data(), w.size(), 2, Shape{{1, 1, in, out}},
                                  Shape{{in * out, in * out, out, 1}});
  }
  Tensor bias() const {
    return Tensor::from_raw_parts(b.data(), b.size(), 1, Shape{{1, 1, 1, out}}, Shape{{out, out, out, 1}});
  }
  tarvo::Linear layer(bool with_bias) const {
    return *tarvo::Linear::create(weight(), in, out,
                                  with_bias ? std::optional<Tensor>(bias()) : std::nullopt);
  }
  // y[r, o] for one input row given as a function of the feature index.
  template <class Row>
  void check_row(const float* y, Row x, bool with_bias, const char* where) const {
    for (std::size_t o = 0; o < out; ++o) {
      double ref = with_bias ? b[o] : 0.0, mag = std::abs(ref);
      for (std::size_t i = 0; i < in; ++i) {
        ref += static_cast<double>(x(i)) * w[i * out + o];
        mag += std::abs(static_cast<double>(x(i)) * w[i * out + o]);
      }
      ASSERT_NEAR(y[o], ref, static_cast<double>(in + 2) * FLT_EPSILON * mag) << where << " o=" << o;
    }
  }
};

TEST(Linear, Rank2Rank3Rank4InputsAtEveryLevel) {
  tarvo_test::print_levels_once();
  std::mt19937 rng(21);
  const Weights wt(8, 4, rng);
  for (auto level : tarvo_test::available_levels()) {
    tarvo_test::ForcedLevel forced(level);
    for (bool with_bias : {true, false}) {
      const tarvo::Linear layer = wt.layer(with_bias);
      for (const std::vector<std::size_t>& dims :
           {std::vector<std::size_t>{5, 8}, {2, 3, 8}, {2, 1, 3, 8}, {1, 8}, {0, 8}}) {
        tarvo::Arenas arenas(0, 4096, 4096);
        std::size_t n = 1;
        for (auto d : dims) n *= d;
        TensorMut x = TensorMut::temporary_uninit(arenas, dims);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        std::vector<float> values(n);
        for (std::size_t i = 0; i < n; ++i) x.data()[i] = values[i] = d(rng);
        TensorMut y = layer.forward(arenas, std::move(x));
        std::vector<std::size_t> expect(dims);
        expect.back() = 4;
        ASSERT_EQ(std::vector<std::size_t>(y.dims().begin(), y.dims().end()), expect);
        ASSERT_TRUE(y.is_standard_layout());
        EXPECT_EQ(y.storage().kind(), tarvo::TensorStorage::Kind::HeapBlock);
        EXPECT_EQ(arenas.stack().slot_count(), 0u);  // the input's slot went back
        for (std::size_t r = 0; r < n / 8; ++r)
          wt.check_row(
              y.data() + 4 * r, [&](std::size_t i) { return values[r * 8 + i]; }, with_bias, "forward");
      }
    }
  }
}

// A rank-3 strided view is copied densely into the StackArena (released again); a rank-2
// strided view (a transposed matrix) is multiplied in place, with no temporary at all.
TEST(Linear, StridedViews) {
  std::mt19937 rng(4);
  const Weights wt(6, 5, rng);
  const tarvo::Linear layer = wt.layer(true);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  {
    tarvo::Arenas arenas(0, 4096, 4096);
    // [2, 3, 6] seen through a view of a [2, 3, 9] buffer (last dimension cut): not standard.
    TensorMut big = TensorMut::temporary_uninit(arenas, {2, 3, 9});
    for (std::size_t i = 0; i < 54; ++i) big.data()[i] = d(rng);
    TensorMut view = big.view_mut({tarvo::Range::all(), tarvo::Range::all(), {2, 8}});
    ASSERT_FALSE(view.is_standard_layout());
    const std::size_t peak_before = arenas.stack().peak();
    TensorMut y = layer.forward(arenas, std::move(view));
    EXPECT_GT(arenas.stack().peak(), peak_before);  // the dense copy
    EXPECT_EQ(arenas.stack().slot_count(), 1u);     // only `big` left
    ASSERT_EQ(y.rank(), 3u);
    for (std::size_t r = 0; r < 6; ++r)
      wt.check_row(
          y.data() + 5 * r, [&](std::size_t i) { return big.data()[r * 9 + 2 + i]; }, true, "rank-3 view");
  }
  {
    tarvo::Arenas arenas(0, 4096, 4096);
    tarvo_test::TestMatrix xt(4, 6, tarvo_test::Layout::ColMajor);  // x [4, 6] stored transposed
    xt.fill(rng);
    const std::size_t peak_before = arenas.stack().peak();
    TensorMut y = layer.forward(arenas, xt.tensor_mut());
    EXPECT_EQ(arenas.stack().peak(), peak_before);
    for (std::size_t r = 0; r < 4; ++r)
      wt.check_row(
          y.data() + 5 * r, [&](std::size_t i) { return xt.at(r, i); }, true, "transposed");
  }
}

// forward_into a column view of a wider output writes only that view's columns, bias included.
TEST(Linear, ForwardIntoColumnView) {
  std::mt19937 rng(8);
  const Weights wt(16, 3, rng);
  const tarvo::Linear layer = wt.layer(true);
  const std::size_t T = 5, width = 10, first = 4;
  std::vector<float> out(T * width, -9.0f);
  TensorMut view = TensorMut::from_raw_parts(out.data() + first, out.size() - first, 2, Shape{{1, 1, T, 3}},
                                             Shape{{T * width, T * width, width, 1}});
  tarvo_test::TestMatrix x(T, 16, tarvo_test::Layout::ColumnView);
  x.fill(rng);
  layer.forward_into(x.tensor_mut(), view);
  for (std::size_t r = 0; r < T; ++r) {
    wt.check_row(
        out.data() + r * width + first, [&](std::size_t i) { return x.at(r, i); }, true, "forward_into");
    for (std::size_t c = 0; c < width; ++c)
      if (c < first || c >= first + 3) {
        EXPECT_EQ(out[r * width + c], -9.0f) << r << "," << c;
      }
  }
}

TEST(Linear, CreateRefusesWhatCannotBeRead) {
  std::vector<float> w(24), b(4);
  auto weight = [&](std::size_t rows, std::size_t cols, std::size_t len) {
    return Tensor::from_raw_parts(w.data(), len, 2, Shape{{1, 1, rows, cols}},
                                  Shape{{rows * cols, rows * cols, cols, 1}});
  };
  auto bias = [&](std::size_t n, std::size_t len) {
    return std::optional<Tensor>(
        Tensor::from_raw_parts(b.data(), len, 1, Shape{{1, 1, 1, n}}, Shape{{n, n, n, 1}}));
  };
  EXPECT_TRUE(tarvo::Linear::create(weight(6, 4, 24), 6, 4, bias(4, 4)));
  EXPECT_TRUE(tarvo::Linear::create(weight(6, 4, 24), 6, 4, std::nullopt));
  EXPECT_FALSE(tarvo::Linear::create(weight(6, 4, 23), 6, 4, std::nullopt));  // data shorter than the shape
  EXPECT_FALSE(tarvo::Linear::create(weight(6, 4, 24), 5, 4, std::nullopt));  // configured shape differs
  EXPECT_FALSE(tarvo::Linear::create(weight(6, 4, 24), 6, 3, std::nullopt));
  EXPECT_FALSE(tarvo::Linear::create(weight(6, 4, 24), 6, 4, bias(3, 3)));  // bias of another length
  EXPECT_FALSE(tarvo::Linear::create(weight(6, 4, 24), 6, 4, bias(4, 3)));  // bias beyond its data
  EXPECT_FALSE(tarvo::Linear::create(weight(6, 0, 0), 6, 0, bias(0, 0)));   // bias of zero elements
}

}  // namespace
