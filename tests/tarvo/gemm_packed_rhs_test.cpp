// A right operand packed once (a layer's weight) gives the same bits as the operand read in place,
// at every SIMD level, over shapes around the kernels' tiles: the packed row panels (one vector
// and more), column panels of the micro-kernel (1 .. 12 columns and beyond), sums shorter and
// longer than one packing block, and problems whose kernel does not read panels (few columns,
// few rows), which must fall back to the operand. A product whose operand is not the packed one,
// or runs at another level than the packing, never reads the panels.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tarvo/gemm/sgemm.h"
#include "tarvo/level_support.h"

namespace {

using tarvo::gemm::Operand;
using tarvo::gemm::PackedRhs;
using tarvo::gemm::Problem;

std::vector<float> random_values(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// The product a convolution hands over: columns^T [m, k] column-major times W^T, where the
// weight W [n, k] is row-major with `pad` extra elements per row (B(p, j) = W[j, p]).
struct Case {
  std::size_t m, k, n, pad;
};

const Case kCases[] = {
    {16, 64, 64, 0},  {8, 64, 64, 0},   {17, 9, 64, 0},  {32, 576, 64, 0}, {48, 18, 64, 3},
    {96, 256, 13, 0}, {33, 257, 12, 1}, {16, 255, 7, 0}, {20, 1, 5, 0},    {64, 64, 4, 0},
    {40, 64, 1, 0},   {3, 10, 30, 0},   {1, 64, 64, 0},  {31, 100, 25, 2}, {16, 44, 132, 0},
};

struct Operands {
  std::vector<float> columns, weight;
  std::size_t ldw;

  Operands(const Case& c, unsigned seed)
      : columns(random_values(c.m * c.k, seed)),
        weight(random_values(c.n * (c.k + c.pad), seed + 1)),
        ldw(c.k + c.pad) {}

  [[nodiscard]] Operand rhs() const { return {weight.data(), 1, static_cast<std::ptrdiff_t>(ldw)}; }
  [[nodiscard]] Problem problem(const Case& c, std::vector<float>& dst) const {
    dst.assign(c.m * c.n, -7.0f);
    return {c.m,
            c.n,
            c.k,
            dst.data(),
            1,
            static_cast<std::ptrdiff_t>(c.m),
            {columns.data(), 1, static_cast<std::ptrdiff_t>(c.m)},
            rhs()};
  }
};

std::string where(tarvo::SimdLevel level, const Case& c) {
  return std::string(tarvo::simd::level_name(level)) + " m=" + std::to_string(c.m) +
         " k=" + std::to_string(c.k) + " n=" + std::to_string(c.n) + " pad=" + std::to_string(c.pad);
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(GemmPackedRhs, SameBitsAsInPlaceAtEveryLevel) {
  tarvo_test::print_levels_once();
  unsigned seed = 11;
  for (const auto level : tarvo_test::available_levels()) {
    for (const Case& c : kCases) {
      const Operands ops(c, seed += 2);
      const PackedRhs packed = PackedRhs::pack_at(level, ops.rhs(), c.k, c.n);
      std::vector<float> in_place, from_panels;
      tarvo::gemm::sgemm_at(level, ops.problem(c, in_place));
      tarvo::gemm::sgemm_at(level, ops.problem(c, from_panels), packed);
      EXPECT_TRUE(same_bits(in_place, from_panels)) << where(level, c);
    }
  }
}

// Where the kernel reads panels, what it reads is the panels: spoiling them changes the result.
TEST(GemmPackedRhs, PanelsAreReadWhereTheKernelTakesThem) {
  for (const auto level : tarvo_test::available_levels()) {
    const Case c{32, 64, 64, 0};
    const Operands ops(c, 3);
    PackedRhs packed = PackedRhs::pack_at(level, ops.rhs(), c.k, c.n);
    ASSERT_FALSE(packed.panels.empty());
    for (float& x : packed.panels) x = 0.0f;
    std::vector<float> dst;
    tarvo::gemm::sgemm_at(level, ops.problem(c, dst), packed);
    for (float x : dst) ASSERT_EQ(x, 0.0f) << where(level, c);
  }
}

// The panels of one operand never stand in for another: a different weight (same shape), other
// strides, other extents, or a run at another level read the operand in place.
TEST(GemmPackedRhs, OtherOperandOrLevelReadsInPlace) {
  const auto levels = tarvo_test::available_levels();
  const Case c{32, 64, 24, 0};
  const Operands first(c, 5), second(c, 9);
  for (const auto level : levels) {
    std::vector<float> expected, got;
    tarvo::gemm::sgemm_at(level, second.problem(c, expected));

    const PackedRhs of_first = PackedRhs::pack_at(level, first.rhs(), c.k, c.n);
    tarvo::gemm::sgemm_at(level, second.problem(c, got), of_first);
    EXPECT_TRUE(same_bits(expected, got)) << "other data, " << where(level, c);

    // Same data pointer, but packed as a narrower or shorter operand.
    for (const auto& [k, n] : {std::pair<std::size_t, std::size_t>{c.k, c.n - 1}, {c.k - 1, c.n}}) {
      const PackedRhs smaller = PackedRhs::pack_at(level, second.rhs(), k, n);
      tarvo::gemm::sgemm_at(level, second.problem(c, got), smaller);
      EXPECT_TRUE(same_bits(expected, got)) << "k=" << k << " n=" << n << ", " << where(level, c);
    }
    Operand strided = second.rhs();
    strided.col_stride -= 1;  // the same bytes read with another leading dimension
    const PackedRhs other_stride = PackedRhs::pack_at(level, strided, c.k, c.n);
    tarvo::gemm::sgemm_at(level, second.problem(c, got), other_stride);
    EXPECT_TRUE(same_bits(expected, got)) << "other stride, " << where(level, c);

    for (const auto other : levels) {
      if (other == level) continue;
      // Spoiled panels of another level: any read of them would show.
      PackedRhs foreign = PackedRhs::pack_at(other, second.rhs(), c.k, c.n);
      for (float& x : foreign.panels) x = 0.0f;
      tarvo::gemm::sgemm_at(level, second.problem(c, got), foreign);
      EXPECT_TRUE(same_bits(expected, got))
          << "packed at " << tarvo::simd::level_name(other) << ", " << where(level, c);
    }
  }
}

// A convolution's unfolded input, filled into the panels straight from the volume or read in
// place where a panel needs no padding, gives the bits of the product on the unfolded matrix (with packed and
// with in-place weights) wherever the routine takes it; elsewhere it writes nothing. The geometries cover
// padding on either side, strides, dilations, kernels wider than the padding, panels that span several output
// rows or end inside one, sums around the packing block (256) and column counts around the micro-kernel's
// width.
struct Geometry {
  std::size_t c, h, w, kh, kw, sh, sw, ph, pw, dh, dw, n;
  [[nodiscard]] std::size_t out_h() const { return (h + 2 * ph - dh * (kh - 1) - 1) / sh + 1; }
  [[nodiscard]] std::size_t out_w() const { return (w + 2 * pw - dw * (kw - 1) - 1) / sw + 1; }
  [[nodiscard]] std::size_t m() const { return out_h() * out_w(); }
  [[nodiscard]] std::size_t k() const { return c * kh * kw; }
};

const Geometry kGeometries[] = {
    {2, 1, 263, 1, 8, 1, 4, 0, 0, 1, 1, 40},  // a frame of bins, wide kernel, stride 4
    {40, 2, 64, 2, 3, 1, 1, 0, 1, 1, 1, 40},  // two frames in, one out, padded bins
    {40, 1, 64, 1, 1, 1, 1, 0, 0, 1, 1, 44},  // pointwise
    {64, 3, 32, 3, 3, 1, 1, 0, 1, 1, 1, 64},  // 3x3 over one frame, sum 576
    {64, 1, 96, 1, 3, 1, 2, 0, 1, 1, 1, 64},  // stride 2 with padding
    {3, 5, 7, 3, 3, 1, 1, 1, 1, 1, 1, 6},     // 35 positions: panels across output rows
    {2, 9, 4, 3, 3, 2, 1, 2, 0, 1, 1, 5},     // taller than wide, stride in time
    {3, 6, 11, 3, 3, 1, 2, 2, 3, 2, 2, 7},    // dilated, padding beyond the kernel's reach
    {1, 1, 16, 1, 5, 1, 1, 0, 2, 1, 1, 13},   // one row of 16 positions, one column of taps
    {1, 1, 17, 1, 5, 1, 1, 0, 2, 1, 1, 12},   // 17 positions: a last panel of one row
    {2, 4, 5, 2, 2, 1, 1, 0, 0, 1, 1, 9},     // 16 positions across four rows
    {16, 1, 24, 1, 16, 1, 1, 0, 7, 1, 1, 8},  // sum exactly one packing block
    {257, 1, 8, 1, 1, 1, 1, 0, 0, 1, 1, 6},   // one past the block
    {3, 2, 50, 2, 43, 1, 1, 1, 21, 1, 1, 7},  // sum 258 over taps wider than the row
    {4, 1, 30, 1, 3, 1, 3, 0, 1, 1, 1, 5},    // stride 3: 10 positions
    {2, 3, 3, 3, 3, 1, 1, 1, 1, 1, 1, 6},     // 9 positions, all touching the border
    {2, 2, 3, 1, 1, 1, 1, 0, 0, 1, 1, 8},     // 6 positions: below every panel height
    {5, 1, 40, 1, 3, 1, 1, 0, 1, 1, 1, 4},    // 4 columns: the skinny kernel
    {3, 4, 40, 3, 3, 1, 1, 1, 1, 1, 1, 8},    // rows of 40: panels inside and at the top and bottom
    {4, 5, 48, 2, 3, 1, 1, 0, 0, 2, 2, 6},    // dilated, no padding: panels read in place
};

// The unfolded matrix, column-major [m, k], from its definition.
std::vector<float> unfold(const Geometry& g, const std::vector<float>& volume) {
  const std::size_t m = g.m();
  std::vector<float> columns(m * g.k());
  for (std::size_t ch = 0; ch < g.c; ++ch)
    for (std::size_t ky = 0; ky < g.kh; ++ky)
      for (std::size_t kx = 0; kx < g.kw; ++kx)
        for (std::size_t i = 0; i < m; ++i) {
          const auto y = static_cast<std::ptrdiff_t>(i / g.out_w() * g.sh + ky * g.dh) -
                         static_cast<std::ptrdiff_t>(g.ph);
          const auto x = static_cast<std::ptrdiff_t>(i % g.out_w() * g.sw + kx * g.dw) -
                         static_cast<std::ptrdiff_t>(g.pw);
          const bool inside = y >= 0 && x >= 0 && y < static_cast<std::ptrdiff_t>(g.h) &&
                              x < static_cast<std::ptrdiff_t>(g.w);
          const std::size_t p = (ch * g.kh + ky) * g.kw + kx;
          columns[p * m + i] =
              inside ? volume[(ch * g.h + static_cast<std::size_t>(y)) * g.w + static_cast<std::size_t>(x)]
                     : 0.0f;
        }
  return columns;
}

std::string where(tarvo::SimdLevel level, const Geometry& g) {
  char text[160];
  std::snprintf(text, sizeof text,
                "%s c=%zu %zux%zu kernel %zux%zu stride %zu,%zu pad %zu,%zu dil %zu,%zu n=%zu",
                std::string(tarvo::simd::level_name(level)).c_str(), g.c, g.h, g.w, g.kh, g.kw, g.sh, g.sw,
                g.ph, g.pw, g.dh, g.dw, g.n);
  return text;
}

TEST(GemmUnfolded, SameBitsAsTheUnfoldedMatrixAtEveryLevel) {
  unsigned seed = 101;
  std::size_t taken = 0;
  for (const auto level : tarvo_test::available_levels()) {
    for (const Geometry& g : kGeometries) {
      const std::vector<float> volume = random_values(g.c * g.h * g.w, seed += 2);
      const Case c{g.m(), g.k(), g.n, g.n % 2};
      Operands unfolded(c, seed += 2);
      unfolded.columns = unfold(g, volume);
      const tarvo::gemm::UnfoldedVolume lhs{volume.data(), g.c,  g.h,  g.w,  g.kh, g.kw,      g.sh,
                                            g.sw,          g.ph, g.pw, g.dh, g.dw, g.out_h(), g.out_w()};
      std::vector<float> expected, got;
      const Problem problem = unfolded.problem(c, got);
      const bool runs = tarvo::gemm::reads_unfolded_at(level, problem);
      // Tall enough for a panel of every level's vectors below AVX-512, and wider than the skinny
      // kernel's four columns: the panels are filled from the volume.
      if (level != tarvo::SimdLevel::Avx512 && g.m() >= 16 && g.n > 4) {
        EXPECT_TRUE(runs) << where(level, g);
      }
      if (g.n <= 4 || g.m() < 4) {
        EXPECT_FALSE(runs) << where(level, g);
      }
      taken += runs ? 1 : 0;
      // Weights packed at this level, at another level (read in place), or not at all.
      const PackedRhs packed = PackedRhs::pack_at(level, unfolded.rhs(), c.k, c.n);
      const PackedRhs foreign = PackedRhs::pack_at(
          level == tarvo::SimdLevel::None ? tarvo::SimdLevel::Sse42 : tarvo::SimdLevel::None, unfolded.rhs(),
          c.k, c.n);
      for (const PackedRhs* weights : {&packed, &foreign, static_cast<const PackedRhs*>(nullptr)}) {
        const PackedRhs none;
        const PackedRhs& w = weights != nullptr ? *weights : none;
        tarvo::gemm::sgemm_at(level, unfolded.problem(c, expected), w);
        tarvo::gemm::sgemm_unfolded_at(level, unfolded.problem(c, got), lhs, w);
        if (runs) {
          EXPECT_TRUE(same_bits(expected, got)) << where(level, g);
        } else {
          for (float x : got) ASSERT_EQ(x, -7.0f) << "written where it does not run: " << where(level, g);
        }
      }
    }
  }
  EXPECT_GT(taken, 0u);
}

// Nothing to pack, or panels whose size would overflow: no panels, and nothing read.
TEST(GemmPackedRhs, EmptyOrOverflowingOperandPacksNothing) {
  const std::vector<float> w(4, 1.0f);
  EXPECT_TRUE(PackedRhs::pack({w.data(), 1, 2}, 0, 2).panels.empty());
  EXPECT_TRUE(PackedRhs::pack({w.data(), 1, 2}, 2, 0).panels.empty());
  EXPECT_TRUE(PackedRhs::pack({w.data(), 1, 2}, SIZE_MAX / 64, 64).panels.empty());
  EXPECT_TRUE(PackedRhs::pack({w.data(), 1, 2}, 2, SIZE_MAX - 3).panels.empty());
}

}  // namespace
