// Depthwise kernels against a double-precision direct convolution over the zero-padded input,
// at every SIMD level, around every block width (1 .. 3, 4, 8, 16, and one past each), with
// strides 1, 2, 3, paddings up to 3, depth multipliers 1 and 3 and operands that start off any
// vector boundary. The scalar form must equal the SSE4.2 member bit for bit.

#include "tarvo/simd/depthwise.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tarvo/level_support.h"

namespace {

using tarvo::SimdLevel;
using tarvo::conv2d::Chw;
using tarvo::conv2d::DepthwiseKernel;
using tarvo::conv2d::Hw;

struct Geometry {
  DepthwiseKernel kernel;
  std::size_t kh, kw;
  std::size_t c, mult, h, w;
  Hw stride, pad;
  std::size_t out_h() const { return (h + 2 * pad.h - kh) / stride.h + 1; }
  std::size_t out_w() const { return (w + 2 * pad.w - kw) / stride.w + 1; }
  std::string name() const {
    return std::to_string(kh) + "x" + std::to_string(kw) + " C=" + std::to_string(c) +
           " m=" + std::to_string(mult) + " H=" + std::to_string(h) + " W=" + std::to_string(w) + " s=(" +
           std::to_string(stride.h) + "," + std::to_string(stride.w) + ") p=(" + std::to_string(pad.h) + "," +
           std::to_string(pad.w) + ")";
  }
};

struct Buffers {
  std::vector<float> in, wt, out;  // each with a 1-element head so that data starts unaligned
};

constexpr float kSentinel = -12345.0f;

Buffers make_buffers(const Geometry& g, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  Buffers b;
  b.in.resize(1 + g.c * g.h * g.w);
  b.wt.resize(1 + g.c * g.mult * g.kh * g.kw);
  b.out.assign(1 + g.c * g.mult * g.out_h() * g.out_w() + 7, kSentinel);
  for (auto& x : b.in) x = d(rng);
  for (auto& x : b.wt) x = d(rng);
  return b;
}

std::vector<float> run(SimdLevel level, const Geometry& g, const Buffers& b) {
  std::vector<float> out = b.out;
  const std::size_t n_out = g.c * g.mult * g.out_h() * g.out_w();
  tarvo::conv2d::depthwise_at(level, g.kernel, {b.in.data() + 1, b.in.size() - 1}, {g.c, g.h, g.w},
                              {b.wt.data() + 1, b.wt.size() - 1}, {out.data() + 1, n_out},
                              {g.c * g.mult, g.out_h(), g.out_w()}, g.stride, g.pad);
  return out;
}

void check_against_reference(SimdLevel level, const Geometry& g, const Buffers& b,
                             const std::vector<float>& out) {
  const std::size_t oh = g.out_h(), ow = g.out_w();
  const float* in = b.in.data() + 1;
  const float* wt = b.wt.data() + 1;
  ASSERT_EQ(out[0], kSentinel) << g.name();
  for (std::size_t o = 0; o < g.c * g.mult; ++o)
    for (std::size_t oy = 0; oy < oh; ++oy)
      for (std::size_t ox = 0; ox < ow; ++ox) {
        double ref = 0.0, mag = 0.0;
        for (std::size_t ky = 0; ky < g.kh; ++ky)
          for (std::size_t kx = 0; kx < g.kw; ++kx) {
            const auto iy = static_cast<long>(oy * g.stride.h + ky) - static_cast<long>(g.pad.h);
            const auto ix = static_cast<long>(ox * g.stride.w + kx) - static_cast<long>(g.pad.w);
            if (iy < 0 || ix < 0 || iy >= static_cast<long>(g.h) || ix >= static_cast<long>(g.w)) continue;
            const double t = static_cast<double>(wt[o * g.kh * g.kw + ky * g.kw + kx]) *
                             in[(o / g.mult) * g.h * g.w + static_cast<std::size_t>(iy) * g.w +
                                static_cast<std::size_t>(ix)];
            ref += t;
            mag += std::abs(t);
          }
        const float got = out[1 + (o * oh + oy) * ow + ox];
        ASSERT_NEAR(got, ref, 10 * FLT_EPSILON * mag) << tarvo::simd::level_name(level) << " " << g.name()
                                                      << " o=" << o << " oy=" << oy << " ox=" << ox;
      }
  for (std::size_t e = 1 + g.c * g.mult * oh * ow; e < out.size(); ++e)
    ASSERT_EQ(out[e], kSentinel) << "wrote past the output, " << g.name();
}

std::vector<Geometry> geometries() {
  std::vector<Geometry> out;
  const std::size_t widths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 21, 33, 40};
  const Hw strides[] = {{1, 1}, {1, 2}, {2, 1}, {1, 3}, {2, 2}};
  const Hw pads3[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {0, 1}, {1, 0}};
  for (auto kernel : {DepthwiseKernel::K1x1, DepthwiseKernel::K1x3, DepthwiseKernel::K3x3}) {
    const std::size_t kh = kernel == DepthwiseKernel::K3x3 ? 3 : 1,
                      kw = kernel == DepthwiseKernel::K1x1 ? 1 : 3;
    for (std::size_t w : widths)
      for (Hw s : strides)
        for (Hw p : pads3) {
          if (kernel == DepthwiseKernel::K1x1 && (p.h != 0 || p.w != 0)) continue;
          const std::size_t h = 4;
          if (h + 2 * p.h < kh || w + 2 * p.w < kw) continue;
          for (std::size_t mult : {1, 3}) out.push_back({kernel, kh, kw, 2, mult, h, w, s, p});
        }
  }
  return out;
}

TEST(Depthwise, MatchesDirectConvolutionAtEveryLevel) {
  tarvo_test::print_levels_once();
  std::mt19937 rng(11);
  for (const Geometry& g : geometries()) {
    const Buffers b = make_buffers(g, rng);
    const std::vector<float> scalar = run(SimdLevel::None, g, b);
    for (auto level : tarvo_test::available_levels()) {
      const std::vector<float> out = level == SimdLevel::None ? scalar : run(level, g, b);
      check_against_reference(level, g, b, out);
      if (HasFatalFailure()) return;
      if (level == SimdLevel::Sse42) {
        ASSERT_EQ(0, std::memcmp(out.data(), scalar.data(), out.size() * sizeof(float)))
            << "scalar form differs from SSE4.2, " << g.name();
      }
    }
  }
}

// A 3x3 kernel with padding (3, 3): the first output row has no kernel row inside the input and
// is written as exact zeros, even where the output held other values.
TEST(Depthwise, RowWithoutContributingKernelRowIsZero) {
  for (auto level : tarvo_test::available_levels()) {
    std::vector<float> in(5 * 5, 1.0f), wt(9, 1.0f);
    const std::size_t oh = (5 + 6 - 3) + 1, ow = oh;
    std::vector<float> out(oh * ow, 7.0f);
    tarvo::conv2d::depthwise_at(level, DepthwiseKernel::K3x3, in, {1, 5, 5}, wt, out, {1, oh, ow}, {1, 1},
                                {3, 3});
    for (std::size_t ox = 0; ox < ow; ++ox) EXPECT_EQ(out[ox], 0.0f) << ox;
    EXPECT_EQ(out[1 * ow + 3], 3.0f);  // row 1: only the third kernel row reaches the input
    EXPECT_EQ(out[5 * ow + 5], 9.0f);
  }
}

// Only as many planes as the weight covers are written.
TEST(Depthwise, WeightShorterThanOutputBoundsThePlanes) {
  for (auto level : tarvo_test::available_levels()) {
    std::vector<float> in(2 * 3 * 3, 1.0f), wt(3, 2.0f);  // one plane of 1x3 taps for two channels
    std::vector<float> out(2 * 3 * 3, kSentinel);
    tarvo::conv2d::depthwise_at(level, DepthwiseKernel::K1x3, in, {2, 3, 3}, wt, out, {2, 3, 3}, {1, 1},
                                {0, 1});
    EXPECT_EQ(out[0], 4.0f);
    EXPECT_EQ(out[1], 6.0f);
    for (std::size_t e = 9; e < 18; ++e) EXPECT_EQ(out[e], kSentinel);
  }
}

// The levels differ only in the fused steps: on inputs where every product and sum is exact
// (small integers) every member gives the same bits as the scalar form.
TEST(Depthwise, LevelsAgreeExactlyOnExactArithmetic) {
  std::vector<float> in(3 * 6 * 37), wt(3 * 9);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(static_cast<int>(i % 7) - 3);
  for (std::size_t i = 0; i < wt.size(); ++i) wt[i] = static_cast<float>(static_cast<int>(i % 5) - 2);
  std::vector<float> ref(3 * 6 * 37);
  tarvo::conv2d::depthwise_at(SimdLevel::None, DepthwiseKernel::K3x3, in, {3, 6, 37}, wt, ref, {3, 6, 37},
                              {1, 1}, {1, 1});
  for (auto level : tarvo_test::available_levels()) {
    std::vector<float> out(ref.size());
    tarvo::conv2d::depthwise_at(level, DepthwiseKernel::K3x3, in, {3, 6, 37}, wt, out, {3, 6, 37}, {1, 1},
                                {1, 1});
    EXPECT_EQ(0, std::memcmp(out.data(), ref.data(), out.size() * sizeof(float)))
        << tarvo::simd::level_name(level);
  }
}

}  // namespace
