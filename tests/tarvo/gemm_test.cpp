// The GEMM routine on raw pointers against a double-precision naive product: every operand and
// destination layout (row-major, column-major, padded rows, no unit stride, reversed rows or
// columns) over a table of shapes, at every SIMD level the machine has.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tarvo/gemm/sgemm.h"
#include "tarvo/level_support.h"

namespace {

using tarvo::gemm::Problem;

enum class Kind { RowMajor, ColMajor, PaddedRows, NoUnitStride, ReversedRows, ReversedCols };
constexpr Kind kKinds[] = {Kind::RowMajor,     Kind::ColMajor,     Kind::PaddedRows,
                           Kind::NoUnitStride, Kind::ReversedRows, Kind::ReversedCols};

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::RowMajor:
      return "row";
    case Kind::ColMajor:
      return "col";
    case Kind::PaddedRows:
      return "padded";
    case Kind::NoUnitStride:
      return "strided";
    case Kind::ReversedRows:
      return "revrows";
    case Kind::ReversedCols:
      return "revcols";
  }
  return "?";
}

// A matrix [rows, cols] inside a buffer with guard elements around it; the base sits at an
// odd offset so that no operand is vector-aligned.
struct Matrix {
  std::size_t rows, cols;
  std::ptrdiff_t rs = 0, cs = 0;
  std::ptrdiff_t base;  // index of element (0, 0) in buf
  std::vector<float> buf;

  Matrix(std::size_t r, std::size_t c, Kind kind) : rows(r), cols(c) {
    const auto R = static_cast<std::ptrdiff_t>(r), C = static_cast<std::ptrdiff_t>(c);
    std::ptrdiff_t origin = 0;
    switch (kind) {
      case Kind::RowMajor:
        rs = C;
        cs = 1;
        break;
      case Kind::ColMajor:
        rs = 1;
        cs = R;
        break;
      case Kind::PaddedRows:
        rs = C + 3;
        cs = 1;
        break;
      case Kind::NoUnitStride:
        rs = 2 * C + 1;
        cs = 2;
        break;
      case Kind::ReversedRows:
        rs = -C;
        cs = 1;
        origin = (R > 0 ? R - 1 : 0) * C;
        break;
      case Kind::ReversedCols:
        rs = 1;
        cs = -R;
        origin = (C > 0 ? C - 1 : 0) * R;
        break;
    }
    std::ptrdiff_t span = 1;
    if (r > 0 && c > 0) span = std::abs(rs) * (R - 1) + std::abs(cs) * (C - 1) + 1;
    base = 5 + origin;
    buf.assign(static_cast<std::size_t>(span + 10), std::numeric_limits<float>::quiet_NaN());
  }
  float& at(std::size_t i, std::size_t j) {
    return buf[static_cast<std::size_t>(base + static_cast<std::ptrdiff_t>(i) * rs +
                                        static_cast<std::ptrdiff_t>(j) * cs)];
  }
  float* ptr() { return buf.data() + base; }
};

struct Shape {
  std::size_t m, k, n;
};

const Shape kShapes[] = {
    {1, 1, 1},
    {1, 7, 1},
    {1, 1, 9},
    {3, 5, 7},
    {8, 1, 9},
    {33, 70, 1},
    {1, 70, 33},
    {2, 300, 3},
    {17, 33, 19},
    {5, 0, 4},
    {0, 3, 4},
    {4, 3, 0},
    {64, 144, 96},
    {1, 256, 64},
    {96, 32, 20},
    // A last row panel of at most one vector (packed one vector high), alone and after full
    // panels, with a sum longer than one packing block.
    {16, 18, 13},
    {44, 300, 9},
};

void run_case(tarvo::SimdLevel level, const Shape& s, Kind kl, Kind kr, Kind kd, std::mt19937& rng) {
  Matrix a(s.m, s.k, kl), b(s.k, s.n, kr), d(s.m, s.n, kd);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (std::size_t i = 0; i < s.m; ++i)
    for (std::size_t p = 0; p < s.k; ++p) a.at(i, p) = dist(rng);
  for (std::size_t p = 0; p < s.k; ++p)
    for (std::size_t j = 0; j < s.n; ++j) b.at(p, j) = dist(rng);
  // The guard elements and the destination hold NaN: anything read from them shows.
  std::vector<float> d_before = d.buf;

  Problem p{s.m, s.n, s.k, d.ptr(), d.rs, d.cs, {a.ptr(), a.rs, a.cs}, {b.ptr(), b.rs, b.cs}};
  tarvo::gemm::sgemm_at(level, p);

  const std::string where = std::string(tarvo::simd::level_name(level)) + " m=" + std::to_string(s.m) +
                            " k=" + std::to_string(s.k) + " n=" + std::to_string(s.n) + " " + kind_name(kl) +
                            "x" + kind_name(kr) + "->" + kind_name(kd);
  std::vector<bool> touched(d.buf.size(), false);
  for (std::size_t i = 0; i < s.m; ++i) {
    for (std::size_t j = 0; j < s.n; ++j) {
      double ref = 0.0, mag = 0.0;
      for (std::size_t q = 0; q < s.k; ++q) {
        ref += static_cast<double>(a.at(i, q)) * b.at(q, j);
        mag += std::abs(static_cast<double>(a.at(i, q)) * b.at(q, j));
      }
      const double tol = static_cast<double>(s.k + 1) * FLT_EPSILON * mag + 1e-30;
      ASSERT_NEAR(d.at(i, j), ref, tol) << where << " at (" << i << ", " << j << ")";
      touched[static_cast<std::size_t>(&d.at(i, j) - d.buf.data())] = true;
    }
  }
  for (std::size_t e = 0; e < d.buf.size(); ++e)
    if (!touched[e]) {
      ASSERT_TRUE(std::isnan(d.buf[e])) << where << ": wrote outside the destination at " << e;
    }
}

TEST(Gemm, MatchesDoubleProductForEveryLayoutAndLevel) {
  tarvo_test::print_levels_once();
  std::mt19937 rng(7);
  for (auto level : tarvo_test::available_levels()) {
    for (const Shape& s : kShapes) {
      const bool small = s.m * s.k * s.n <= 4000;
      for (Kind kl : kKinds)
        for (Kind kr : kKinds)
          for (Kind kd : kKinds) {
            // Large shapes: vary one layout at a time; small ones: every combination.
            const int varied = (kl != Kind::RowMajor) + (kr != Kind::RowMajor) + (kd != Kind::RowMajor);
            if (!small && varied > 1) continue;
            run_case(level, s, kl, kr, kd, rng);
            if (testing::Test::HasFatalFailure()) return;
          }
    }
  }
}

// The dispatcher follows the process-wide level.
TEST(Gemm, DispatchFollowsTheLevel) {
  std::mt19937 rng(3);
  for (auto level : tarvo_test::available_levels()) {
    tarvo_test::ForcedLevel forced(level);
    EXPECT_EQ(tarvo::simd::level(), level);
    Matrix a(4, 6, Kind::RowMajor), b(6, 5, Kind::ColMajor), d(4, 5, Kind::RowMajor);
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t p = 0; p < 6; ++p) a.at(i, p) = static_cast<float>(i + p);
    for (std::size_t p = 0; p < 6; ++p)
      for (std::size_t j = 0; j < 5; ++j) b.at(p, j) = static_cast<float>(p) - static_cast<float>(j);
    tarvo::gemm::sgemm({4, 5, 6, d.ptr(), d.rs, d.cs, {a.ptr(), a.rs, a.cs}, {b.ptr(), b.rs, b.cs}});
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t j = 0; j < 5; ++j) {
        float ref = 0;
        for (std::size_t p = 0; p < 6; ++p)
          ref += static_cast<float>(i + p) * (static_cast<float>(p) - static_cast<float>(j));
        EXPECT_EQ(d.at(i, j), ref);  // small integers: exact
      }
  }
  (void)rng;
}

}  // namespace
