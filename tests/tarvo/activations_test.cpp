// Activations and element-wise addition: the exact values at the points that matter in float32
// (signed zeros, infinities, NaN, subnormals, the exponential's overflow), agreement with a
// float64 evaluation of each formula (fixtures/tarvo_tensor_ops), strided traversal and the
// pairing rules of `TensorMut::add`.

#include "tarvo/tensor/ops/activations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "support/npy.h"
#include "tarvo/level_support.h"
#include "tarvo/simd/activation_fn.h"
#include "tarvo/tensor/ops/math.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kDenorm = std::numeric_limits<float>::denorm_min();

std::uint32_t bits(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Identical floats: same bits, or both NaN.
bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b); }

TensorMut tensor_of(const std::vector<float>& values) {
  TensorMut t = TensorMut::boxed({values.size()});
  std::copy(values.begin(), values.end(), t.data());
  return t;
}

struct Exact {
  Activation kind;
  float x;
  float want;
};

TEST(Activations, ExactValues) {
  const Exact cases[] = {
      {Activation::ReLU, -0.0f, 0.0f},  // +0.0
      {Activation::ReLU, kNaN, 0.0f},
      {Activation::ReLU, -kInf, 0.0f},
      {Activation::ReLU, kInf, kInf},
      {Activation::ReLU, kDenorm, kDenorm},
      {Activation::ReLU, -kDenorm, 0.0f},
      {Activation::LeakyReLU, -2.0f, 0.01f * -2.0f},
      {Activation::LeakyReLU, -0.0f, -0.0f},
      {Activation::LeakyReLU, kNaN, kNaN},
      {Activation::LeakyReLU, -kInf, -kInf},
      {Activation::LeakyReLU, 3.0f, 3.0f},
      {Activation::LeakyReLU, -kDenorm, -0.0f},  // 0.01 * the smallest subnormal rounds to -0
      {Activation::Sigmoid, -100.0f, 0.0f},
      {Activation::Sigmoid, 100.0f, 1.0f},
      {Activation::Sigmoid, 0.0f, 0.5f},
      {Activation::Sigmoid, -kInf, 0.0f},
      {Activation::Sigmoid, kInf, 1.0f},
      {Activation::Sigmoid, kNaN, kNaN},
      {Activation::SiLU, -100.0f, -0.0f},
      {Activation::SiLU, 0.0f, 0.0f},
      {Activation::SiLU, kInf, kInf},
      {Activation::SiLU, -kInf, kNaN},  // 0 * -inf
      {Activation::GELU, 0.0f, 0.0f},
      {Activation::GELU, kInf, kInf},
      {Activation::GELU, -kInf, kNaN},  // -inf * (erf(-inf) + 1) = -inf * 0
      {Activation::GELU, kNaN, kNaN},
      {Activation::GELU, -100.0f, -0.0f},
      {Activation::Tanh, 0.0f, 0.0f},
      {Activation::Tanh, kDenorm, 0.0f},  // both exponentials are 1: (1 - 1) / 2
      {Activation::Tanh, 20.0f, 1.0f},
      {Activation::Tanh, 88.0f, 1.0f},
      {Activation::Tanh, 88.73f, 1.0f},  // exp overflows here: the quotient would be NaN
      {Activation::Tanh, -88.73f, -1.0f},
      {Activation::Tanh, 1000.0f, 1.0f},
      {Activation::Tanh, -3.4e38f, -1.0f},
      {Activation::Tanh, kInf, 1.0f},
      {Activation::Tanh, -kInf, -1.0f},
      {Activation::Tanh, kNaN, kNaN},
      {Activation::Linear, kNaN, kNaN},
      {Activation::Linear, -0.0f, -0.0f},
      {Activation::Linear, kDenorm, kDenorm},
  };
  for (const SimdLevel level : tarvo_test::available_levels()) {
    tarvo_test::ForcedLevel forced(level);
    for (const Exact& c : cases) {
      // 37 copies: the vector steps of the flat run (up to 16 lanes) and its tail all see the value.
      TensorMut t = tensor_of(std::vector<float>(37, c.x));
      t.apply_activation(c.kind);
      for (std::size_t i = 0; i < 37; ++i) {
        EXPECT_TRUE(same(t.data()[i], c.want))
            << simd::level_name(level) << " " << activation_name(c.kind) << "(" << c.x
            << ") = " << t.data()[i] << ", want " << c.want << " at " << i;
      }
    }
  }
  // GELU(1) = 0.5 * (erf(1/sqrt(2)) + 1) = 0.841344746...
  TensorMut one = tensor_of({1.0f});
  one.apply_activation(Activation::GELU);
  EXPECT_NEAR(one.data()[0], 0.8413447f, 1e-7f);
}

TEST(Activations, NamesAndIndices) {
  const char* names[] = {"ReLU", "LeakyReLU", "GELU", "Sigmoid", "SiLU", "Tanh", "Linear"};
  for (std::uint32_t i = 0; i < kActivationCount; ++i) {
    EXPECT_EQ(activation_name(static_cast<Activation>(i)), names[i]);
  }
}

// The in-place operations equal the dispatch and the scalar functions, and agree with a float64
// evaluation of the definitions within float32 rounding.
TEST(Activations, AgainstFloat64Reference) {
  const auto x = support::load_npy(support::fixture_path("tarvo_tensor_ops/act_x.npy")).as_f32();
  struct Case {
    const char* name;
    Activation kind;
    std::function<void(TensorMut&)> op;
    double rel, abs;
  };
  const Case cases[] = {
      {"relu", Activation::ReLU, [](TensorMut& t) { t.relu(); }, 0, 0},
      {"leaky_relu", Activation::LeakyReLU, [](TensorMut& t) { t.leaky_relu(); }, 1e-7, 1e-44},
      {"gelu", Activation::GELU, nullptr, 2e-6, 1e-6},
      {"sigmoid", Activation::Sigmoid, [](TensorMut& t) { t.sigmoid(); }, 1e-6, 1e-35},
      {"silu", Activation::SiLU, [](TensorMut& t) { t.silu(); }, 1e-6,
       1e-35},  // exp(-x) overflows below -88.7: 0 * x
      // The quotient of exponentials cancels near 0: an absolute bound.
      {"tanh", Activation::Tanh, [](TensorMut& t) { t.tanh(); }, 1e-6, 3e-7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want =
        support::load_npy(support::fixture_path(std::string("tarvo_tensor_ops/act_") + c.name + ".npy"))
            .values;
    ASSERT_EQ(want.size(), x.size());
    TensorMut by_dispatch = tensor_of(x);
    by_dispatch.apply_activation(c.kind);
    if (c.op) {
      TensorMut by_method = tensor_of(x);
      c.op(by_method);
      for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_TRUE(same(by_method.data()[i], by_dispatch.data()[i])) << x[i];
    }
    int bad = 0;
    for (std::size_t i = 0; i < x.size() && bad < 10; ++i) {
      const double got = by_dispatch.data()[i];
      const double w = want[i];
      const bool ok = (std::isnan(got) && std::isnan(w)) || got == w ||
                      std::fabs(got - w) <= c.abs + c.rel * std::fabs(w);
      if (!ok) {
        ++bad;
        ADD_FAILURE() << c.name << "(" << x[i] << ") = " << got << ", reference " << w;
      }
    }
  }
}

TEST(Activations, StridedViewTouchesOnlyItsElements) {
  // One column of a 3 x 4 matrix.
  std::vector<float> m(12);
  std::iota(m.begin(), m.end(), -6.0f);
  TensorMut matrix = TensorMut::from_raw_parts(m.data(), 12, 2, Shape{{1, 1, 3, 4}}, Shape{{12, 12, 4, 1}});
  TensorMut column = matrix.view_mut({Range::all(), Range::single(1)});
  ASSERT_FALSE(column.is_standard_layout());
  column.relu();
  std::vector<float> want(12);
  std::iota(want.begin(), want.end(), -6.0f);
  want[1] = 0.0f;  // -5
  want[5] = 0.0f;  // -1
  // want[9] = 3 stays
  EXPECT_EQ(m, want);

  // Every activation on a transposed view: same as on a dense copy, untouched elsewhere.
  for (std::uint32_t k = 0; k < kActivationCount; ++k) {
    std::vector<float> base(20);
    for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<float>(i) * 0.7f - 7.0f;
    std::vector<float> buffer = base;
    TensorMut view =
        TensorMut::from_raw_parts(buffer.data(), 20, 2, Shape{{1, 1, 4, 3}}, Shape{{1, 1, 1, 5}});
    view.apply_activation(static_cast<Activation>(k));
    TensorMut dense = tensor_of(base);
    dense.apply_activation(static_cast<Activation>(k));
    for (std::size_t i = 0; i < 20; ++i) {
      const bool covered = i % 5 < 4 && i / 5 < 3;  // (r, c) at r + 5c: 4 of every 5, 3 times
      EXPECT_TRUE(same(buffer[i], covered ? dense.data()[i] : base[i]))
          << activation_name(static_cast<Activation>(k)) << " " << i;
    }
  }
}

TEST(Add, PairsByPosition) {
  // Dense with dense: the shorter len decides.
  std::vector<float> a{1, 2, 3, 4, 5, 6};
  std::vector<float> b{10, 20, 30, 40};
  TensorMut ta = TensorMut::from_raw_parts(a.data(), 6, 1, Shape{{1, 1, 1, 6}}, Shape{{6, 6, 6, 1}});
  const Tensor tb = Tensor::from_raw_parts(b.data(), 4, 1, Shape{{1, 1, 1, 4}}, Shape{{4, 4, 4, 1}});
  ta.add(tb);
  EXPECT_EQ(a, (std::vector<float>{11, 22, 33, 44, 5, 6}));

  // A strided view plus a dense tensor of the same shape.
  std::vector<float> m{1, 2, 3, 4, 5, 6};  // [2, 3]
  TensorMut transposed = TensorMut::from_raw_parts(m.data(), 6, 2, Shape{{1, 1, 3, 2}}, Shape{{1, 1, 1, 3}});
  std::vector<float> d{100, 200, 300, 400, 500, 600};  // [3, 2]
  transposed.add(Tensor::from_raw_parts(d.data(), 6, 2, Shape{{1, 1, 3, 2}}, Shape{{6, 6, 2, 1}}));
  // transposed(i, j) = m[j * 3 + i] gets d[i * 2 + j].
  EXPECT_EQ(m, (std::vector<float>{101, 302, 503, 204, 405, 606}));

  // A dense tensor plus a strided one.
  std::vector<float> e(6, 0.0f);
  TensorMut dense = TensorMut::from_raw_parts(e.data(), 6, 2, Shape{{1, 1, 3, 2}}, Shape{{6, 6, 2, 1}});
  dense.add(Tensor::from_raw_parts(m.data(), 6, 2, Shape{{1, 1, 3, 2}}, Shape{{1, 1, 1, 3}}));
  EXPECT_EQ(e, (std::vector<float>{101, 204, 302, 405, 503, 606}));

  // Non-finite values follow IEEE addition.
  TensorMut x = tensor_of({kInf, kNaN, -0.0f});
  x.add(tensor_of({-kInf, 1.0f, 0.0f}));
  EXPECT_TRUE(std::isnan(x.data()[0]));
  EXPECT_TRUE(std::isnan(x.data()[1]));
  EXPECT_TRUE(same(x.data()[2], 0.0f));
}

TEST(Tanh, ScalarIsOddAndBounded) {
  for (float v = 0.0f; v < 120.0f; v += 0.37f) {
    const float p = activation_fn::tanh(v);
    EXPECT_FALSE(std::isnan(p)) << v;
    EXPECT_LE(p, 1.0f);
    EXPECT_TRUE(same(activation_fn::tanh(-v), -p) || v == 0.0f) << v;
  }
}

}  // namespace
}  // namespace tarvo
