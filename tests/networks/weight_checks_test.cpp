// The construction-time checks of borrowed weights, and the encoder's input checks: a tensor that
// fits passes with a true result, every defect refuses with its own text, whatever the strides
// and the length of the data say.

#include "networks/common/weight_checks.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "networks/dfn/input_features.h"
#include "tarvo/tensor/tensor.h"

namespace networks {
namespace {

using tarvo::Shape;
using tarvo::Tensor;

constexpr std::size_t kHugeStride = std::size_t{1} << 63;  // above PTRDIFF_MAX

enum class Which { Matrix, DenseMatrix, Vector };

// A borrowed tensor of `rank` dimensions over `len` floats (right-aligned like the reader's).
struct Layout {
  std::size_t len;
  std::vector<std::size_t> dims;
  std::vector<std::size_t> strides;
};

Tensor borrowed(const std::vector<float>& data, const Layout& l) {
  Shape shape, strides;
  const std::size_t first = tarvo::kMaxRank - l.dims.size();
  for (std::size_t d = 0; d < l.dims.size(); ++d) {
    shape[first + d] = l.dims[d];
    strides[first + d] = l.strides[d];
  }
  return Tensor::from_raw_parts(data.data(), l.len, l.dims.size(), shape, strides);
}

TEST(WeightChecks, PassOrNameTheDefect) {
  struct Case {
    const char* what;
    Which which;
    Layout layout;
    std::size_t rows, cols;  // cols unused by Vector
    const char* refusal;     // nullptr: the tensor fits
  };
  const Case cases[] = {
      // A matrix read through its strides: any unit or non-unit layout that stays inside.
      {"m", Which::Matrix, {12, {3, 4}, {4, 1}}, 3, 4, nullptr},
      {"m", Which::Matrix, {12, {3, 4}, {1, 3}}, 3, 4, nullptr},  // transposed
      {"m", Which::Matrix, {20, {3, 4}, {6, 1}}, 3, 4, nullptr},  // padded rows
      {"m", Which::Matrix, {12, {12}, {1}}, 3, 4, "m: expected a matrix, got rank 1"},
      {"m", Which::Matrix, {12, {1, 3, 4}, {12, 4, 1}}, 3, 4, "m: expected a matrix, got rank 3"},
      {"m", Which::Matrix, {12, {4, 3}, {3, 1}}, 3, 4, "m: expected [3, 4], got [4, 3]"},
      {"m", Which::Matrix, {12, {3, 5}, {5, 1}}, 3, 4, "m: expected [3, 4], got [3, 5]"},
      {"m", Which::Matrix, {4, {1, 4}, {kHugeStride, 1}}, 1, 4, "m: stride out of range"},
      {"m", Which::Matrix, {11, {3, 4}, {4, 1}}, 3, 4, "m: tensor addresses elements outside its data"},
      {"m", Which::Matrix, {12, {3, 4}, {5, 1}}, 3, 4, "m: tensor addresses elements outside its data"},
      // A kernel matrix read as one dense block.
      {"k", Which::DenseMatrix, {12, {3, 4}, {4, 1}}, 3, 4, nullptr},
      {"k", Which::DenseMatrix, {12, {12}, {1}}, 3, 4, "k: expected a rank-2 kernel matrix, got rank 1"},
      {"k", Which::DenseMatrix, {12, {4, 3}, {3, 1}}, 3, 4, "k: expected [3, 4], got [4, 3]"},
      {"k", Which::DenseMatrix, {12, {3, 4}, {1, 3}}, 3, 4, "k: kernel matrix is not stored densely"},
      {"k", Which::DenseMatrix, {11, {3, 4}, {4, 1}}, 3, 4, "k: tensor addresses elements outside its data"},
      // A vector of n values, of any rank, in standard layout.
      {"v", Which::Vector, {5, {5}, {1}}, 5, 0, nullptr},
      {"v", Which::Vector, {5, {1, 5}, {5, 1}}, 5, 0, nullptr},
      {"v", Which::Vector, {4, {4}, {1}}, 5, 0, "v: expected 5 values, got 4"},
      {"v", Which::Vector, {9, {5}, {2}}, 5, 0, "v: values are not stored densely"},
      {"v", Which::Vector, {4, {5}, {1}}, 5, 0, "v: tensor addresses elements outside its data"},
  };
  const std::vector<float> data(32, 0.5f);
  for (const Case& c : cases) {
    const Tensor t = borrowed(data, c.layout);
    weight_checks::Check check = [&] {
      switch (c.which) {
        case Which::Matrix:
          return weight_checks::matrix(t, c.rows, c.cols, c.what);
        case Which::DenseMatrix:
          return weight_checks::dense_matrix(t, c.rows, c.cols, c.what);
        case Which::Vector:
          break;
      }
      return weight_checks::vector(t, c.rows, c.what);
    }();
    const std::string expected = c.refusal != nullptr ? c.refusal : "";
    SCOPED_TRACE(expected.empty() ? std::string(c.what) + " fits" : expected);
    ASSERT_EQ(static_cast<bool>(check), c.refusal == nullptr);
    if (!check) {
      EXPECT_EQ(check.error().message, expected);
    }
  }
}

// The scale 2 * hop / fft^2 must be a positive normal number; the filterbank is a [bins, bands]
// matrix.
TEST(WeightChecks, EncoderInput) {
  EXPECT_TRUE(dfn::check_input_scale(960, 480));
  EXPECT_TRUE(dfn::check_input_scale(512, 1));
  const struct { std::size_t fft, hop; } refused[] = {{960, 0}, {~std::size_t{1}, 1}};  // 0; 2 / inf
  for (const auto& r : refused) {
    auto check = dfn::check_input_scale(r.fft, r.hop);
    ASSERT_FALSE(check) << r.fft << " " << r.hop;
    EXPECT_EQ(check.error().message, "input scale 2 * " + std::to_string(r.hop) + " / " +
                                         std::to_string(r.fft) + "^2 is not a usable factor");
  }

  const std::vector<float> data(24, 0.25f);
  EXPECT_TRUE(dfn::check_filterbank(borrowed(data, {24, {6, 4}, {4, 1}}), 6, 4));
  auto wrong = dfn::check_filterbank(borrowed(data, {24, {4, 6}, {6, 1}}), 6, 4);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "erb_filterbank: expected [6, 4], got [4, 6]");
}

}  // namespace
}  // namespace networks
