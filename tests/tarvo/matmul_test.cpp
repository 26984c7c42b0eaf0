// matmul against a double-precision naive product over one table of shapes and layouts (row-
// and column-major, strided column views, no unit stride; row-major, column-major, [1, 1] and
// column-view destinations; empty dimensions) at every SIMD level; the orientation and sign
// normalisation handed to the GEMM routine, negative strides included.

#include "tarvo/tensor/ops/matmul.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <string>

#include "tarvo/level_support.h"
#include "tarvo/matrix_support.h"

namespace {

using tarvo_test::Layout;
using tarvo_test::TestMatrix;

struct Case {
  std::size_t m, k, n;
  Layout lhs, rhs, dst;
};

const Case kCases[] = {
    {5, 8, 4, Layout::RowMajor, Layout::RowMajor, Layout::RowMajor},
    {5, 8, 4, Layout::RowMajor, Layout::RowMajor, Layout::ColMajor},
    {5, 8, 4, Layout::ColMajor, Layout::ColMajor, Layout::RowMajor},
    {7, 3, 9, Layout::ColumnView, Layout::RowMajor, Layout::ColumnView},
    {7, 3, 9, Layout::NoUnitStride, Layout::ColMajor, Layout::RowMajor},
    {7, 3, 9, Layout::RowMajor, Layout::NoUnitStride, Layout::ColMajor},
    {6, 5, 4, Layout::RowMajor, Layout::RowMajor, Layout::NoUnitStride},
    {1, 1, 1, Layout::RowMajor, Layout::RowMajor, Layout::RowMajor},
    {1, 256, 768, Layout::RowMajor, Layout::RowMajor, Layout::RowMajor},
    {1, 256, 96, Layout::ColumnView, Layout::ColMajor, Layout::ColumnView},
    {4, 256, 77, Layout::RowMajor, Layout::RowMajor, Layout::RowMajor},
    {64, 144, 96, Layout::RowMajor, Layout::RowMajor, Layout::RowMajor},
    {16, 481, 32, Layout::ColumnView, Layout::RowMajor, Layout::RowMajor},
    {33, 17, 1, Layout::RowMajor, Layout::ColumnView, Layout::RowMajor},
    {0, 4, 3, Layout::RowMajor, Layout::RowMajor, Layout::RowMajor},
    {3, 4, 0, Layout::RowMajor, Layout::RowMajor, Layout::RowMajor},
    {3, 0, 4, Layout::RowMajor, Layout::RowMajor, Layout::RowMajor},  // K = 0: zeros
    {3, 0, 4, Layout::RowMajor, Layout::RowMajor, Layout::ColMajor},
};

TEST(Matmul, MatchesDoubleProductAtEveryLevel) {
  tarvo_test::print_levels_once();
  std::mt19937 rng(5);
  for (auto level : tarvo_test::available_levels()) {
    tarvo_test::ForcedLevel forced(level);
    for (const Case& c : kCases) {
      TestMatrix a(c.m, c.k, c.lhs), b(c.k, c.n, c.rhs), d(c.m, c.n, c.dst);
      a.fill(rng);
      b.fill(rng);
      const std::vector<float> before = d.buf;
      tarvo::TensorMut dst = d.tensor_mut();
      tarvo::matmul(a.tensor(), b.tensor(), dst);
      const std::string where = std::string(tarvo::simd::level_name(level)) + " " + std::to_string(c.m) +
                                "x" + std::to_string(c.k) + "x" + std::to_string(c.n) + " " +
                                layout_name(c.lhs) + "," + layout_name(c.rhs) + "->" + layout_name(c.dst);
      std::vector<bool> inside(d.buf.size(), false);
      for (std::size_t i = 0; i < c.m; ++i)
        for (std::size_t j = 0; j < c.n; ++j) {
          double ref = 0, mag = 0;
          for (std::size_t p = 0; p < c.k; ++p) {
            ref += static_cast<double>(a.at(i, p)) * b.at(p, j);
            mag += std::abs(static_cast<double>(a.at(i, p)) * b.at(p, j));
          }
          ASSERT_NEAR(d.at(i, j), ref, static_cast<double>(c.k + 1) * FLT_EPSILON * mag)
              << where << " (" << i << "," << j << ")";
          inside[static_cast<std::size_t>(&d.at(i, j) - d.buf.data())] = true;
        }
      for (std::size_t e = 0; e < d.buf.size(); ++e) {
        if (!inside[e]) {
          ASSERT_TRUE(std::isnan(d.buf[e])) << where << ": wrote outside the destination";
        }
      }
    }
  }
}

// Rank above 2: only dimensions 0 and 1 of the rank count.
TEST(Matmul, ReadsDimensionsZeroAndOneOfTheRank) {
  std::vector<float> a{1, 2, 3, 4, 5, 6}, b{1, 0, 0, 1, 1, 1}, out(4, -1.0f);
  // lhs [2, 3, 1] (rank 3): M = 2, K = 3 with strides (3, 1).
  tarvo::Tensor lhs =
      tarvo::Tensor::from_raw_parts(a.data(), 6, 3, tarvo::Shape{{1, 2, 3, 1}}, tarvo::Shape{{6, 3, 1, 1}});
  tarvo::Tensor rhs =
      tarvo::Tensor::from_raw_parts(b.data(), 6, 2, tarvo::Shape{{1, 1, 3, 2}}, tarvo::Shape{{6, 6, 2, 1}});
  tarvo::TensorMut dst = tarvo::TensorMut::from_raw_parts(out.data(), 4, 2, tarvo::Shape{{1, 1, 2, 2}},
                                                          tarvo::Shape{{4, 4, 2, 1}});
  tarvo::matmul(lhs, rhs, dst);
  EXPECT_EQ(out, (std::vector<float>{4, 5, 10, 11}));
}

// What the routine receives: the transposed problem for a row-major (or [1, 1]) destination, the
// direct one for a column-major destination; non-negative destination strides and left stride
// along the sum after reversing negative indices.
TEST(Matmul, PlanOrientsAndNormalisesSigns) {
  using tarvo::matmul_detail::Matrix;
  using tarvo::matmul_detail::plan;
  float a[1] = {}, b[1] = {}, d[1] = {};
  {
    const auto p = plan(3, 4, 5, Matrix{a, 4, 1}, Matrix{b, 5, 1}, d, 5, 1);  // row-major destination
    EXPECT_EQ(p.m, 5u);
    EXPECT_EQ(p.n, 3u);
    EXPECT_EQ(p.lhs.data, b);
    EXPECT_EQ(p.lhs.row_stride, 1);
    EXPECT_EQ(p.lhs.col_stride, 5);
    EXPECT_EQ(p.dst_row_stride, 1);
    EXPECT_EQ(p.dst_col_stride, 5);
  }
  {
    const auto p = plan(3, 4, 5, Matrix{a, 4, 1}, Matrix{b, 5, 1}, d, 1, 3);  // column-major destination
    EXPECT_EQ(p.m, 3u);
    EXPECT_EQ(p.lhs.data, a);
  }
  {
    const auto p = plan(1, 4, 1, Matrix{a, 4, 1}, Matrix{b, 1, 1}, d, 1, 1);  // [1, 1]: equal strides
    EXPECT_EQ(p.lhs.data, b);
  }
}

// Negative strides (rows, columns or the sum reversed) give the product of the reversed dense
// copies, through the plan and the routine at every level.
TEST(Matmul, NegativeStridesEqualReversedCopies) {
  const std::size_t M = 6, K = 5, N = 7;
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> a(M * K), b(K * N);
  for (auto& x : a) x = dist(rng);
  for (auto& x : b) x = dist(rng);
  // Reference: dense row-major product.
  std::vector<double> ref(M * N, 0.0);
  for (std::size_t i = 0; i < M; ++i)
    for (std::size_t j = 0; j < N; ++j)
      for (std::size_t p = 0; p < K; ++p) ref[i * N + j] += static_cast<double>(a[i * K + p]) * b[p * N + j];
  using tarvo::matmul_detail::Matrix;
  for (auto level : tarvo_test::available_levels()) {
    for (int variant = 0; variant < 4; ++variant) {
      // Reversed copies, each read back through negative strides from its last element.
      std::vector<float> ar(a), br(b), out(M * N, -7.0f);
      Matrix lhs{a.data(), static_cast<std::ptrdiff_t>(K), 1},
          rhs{b.data(), static_cast<std::ptrdiff_t>(N), 1};
      float* dst = out.data();
      std::ptrdiff_t drs = static_cast<std::ptrdiff_t>(N), dcs = 1;
      if (variant == 0) {  // lhs rows reversed in memory
        for (std::size_t i = 0; i < M; ++i)
          for (std::size_t p = 0; p < K; ++p) ar[(M - 1 - i) * K + p] = a[i * K + p];
        lhs = {ar.data() + (M - 1) * K, -static_cast<std::ptrdiff_t>(K), 1};
      } else if (variant == 1) {  // the sum reversed in both operands
        for (std::size_t i = 0; i < M; ++i)
          for (std::size_t p = 0; p < K; ++p) ar[i * K + (K - 1 - p)] = a[i * K + p];
        for (std::size_t p = 0; p < K; ++p)
          for (std::size_t j = 0; j < N; ++j) br[(K - 1 - p) * N + j] = b[p * N + j];
        lhs = {ar.data() + (K - 1), static_cast<std::ptrdiff_t>(K), -1};
        rhs = {br.data() + (K - 1) * N, -static_cast<std::ptrdiff_t>(N), 1};
      } else if (variant == 2) {  // destination rows reversed
        dst = out.data() + (M - 1) * N;
        drs = -static_cast<std::ptrdiff_t>(N);
      } else {  // destination columns reversed, column-major
        dst = out.data() + (N - 1) * M;
        drs = 1;
        dcs = -static_cast<std::ptrdiff_t>(M);
      }
      tarvo::gemm::sgemm_at(level, tarvo::matmul_detail::plan(M, K, N, lhs, rhs, dst, drs, dcs));
      for (std::size_t i = 0; i < M; ++i)
        for (std::size_t j = 0; j < N; ++j) {
          const float got = dst[static_cast<std::ptrdiff_t>(i) * drs + static_cast<std::ptrdiff_t>(j) * dcs];
          ASSERT_NEAR(got, ref[i * N + j], 1e-5) << tarvo::simd::level_name(level) << " variant " << variant;
        }
    }
  }
}

}  // namespace
