// A right operand packed once (a layer's weight) gives the same bits as the operand read in place,
// at every SIMD level, over shapes around the kernels' tiles: the packed row panels (one vector
// and more), column panels of the micro-kernel (1 .. 12 columns and beyond), sums shorter and
// longer than one packing block, and problems whose kernel does not read panels (few columns,
// few rows), which must fall back to the operand. A product whose operand is not the packed one,
// or runs at another level than the packing, never reads the panels.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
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

// Nothing to pack, or panels whose size would overflow: no panels, and nothing read.
TEST(GemmPackedRhs, EmptyOrOverflowingOperandPacksNothing) {
  const std::vector<float> w(4, 1.0f);
  EXPECT_TRUE(PackedRhs::pack({w.data(), 1, 2}, 0, 2).panels.empty());
  EXPECT_TRUE(PackedRhs::pack({w.data(), 1, 2}, 2, 0).panels.empty());
  EXPECT_TRUE(PackedRhs::pack({w.data(), 1, 2}, SIZE_MAX / 64, 64).panels.empty());
  EXPECT_TRUE(PackedRhs::pack({w.data(), 1, 2}, 2, SIZE_MAX - 3).panels.empty());
}

}  // namespace
