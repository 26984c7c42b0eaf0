/*
 * Compares a weight tensor's shape with the sizes a layer expects, then its memory layout, and
 * finishes with one shared test that the addressed elements lie within the data. Rank is tested
 * before sizes so that dim() is asked only for axes that exist, and the first mismatch is returned
 * under the caller's name for the tensor. The window check stands apart: it calls common::stop
 * instead of returning an error.
 */
#include "networks/common/weight_checks.h"

#include <cstdint>

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/layers/layer_support.h"

namespace networks {
using tarvo::build_error;
using tarvo::Tensor;

namespace weight_checks {

namespace {

Check inside(const Tensor& t, const char* what) {
  if (!tarvo::layer_support::within_data(t))
    return build_error("%s: tensor addresses elements outside its data", what);
  return {};
}

}  // namespace

Check matrix(const Tensor& t, std::size_t rows, std::size_t cols, const char* what) {
  if (t.rank() != 2) return build_error("%s: expected a matrix, got rank %zu", what, t.rank());
  if (t.dim(t.rank() - 2) != rows || t.dim(t.rank() - 1) != cols) {
    return build_error("%s: expected [%zu, %zu], got [%zu, %zu]", what, rows, cols, t.dim(t.rank() - 2),
                       t.dim(t.rank() - 1));
  }
  // The product takes strides as signed element steps.
  for (const std::size_t stride : t.dim_strides()) {
    // A larger step would turn negative when converted to a signed one.
    if (stride > static_cast<std::size_t>(PTRDIFF_MAX)) return build_error("%s: stride out of range", what);
  }
  return inside(t, what);
}

Check dense_matrix(const Tensor& t, std::size_t rows, std::size_t cols, const char* what) {
  if (t.rank() != 2) return build_error("%s: expected a rank-2 kernel matrix, got rank %zu", what, t.rank());
  if (t.dim(0) != rows || t.dim(1) != cols) {
    return build_error("%s: expected [%zu, %zu], got [%zu, %zu]", what, rows, cols, t.dim(0), t.dim(1));
  }
  if (!t.is_standard_layout()) return build_error("%s: kernel matrix is not stored densely", what);
  return inside(t, what);
}

Check vector(const Tensor& t, std::size_t n, const char* what) {
  // Only the count is compared, not the rank, so both [n] and [1, n] pass.
  if (t.numel() != n) return build_error("%s: expected %zu values, got %zu", what, n, t.numel());
  if (!t.is_standard_layout()) return build_error("%s: values are not stored densely", what);
  return inside(t, what);
}

}  // namespace weight_checks

void check_window(const Tensor& window, std::size_t bins, std::size_t frames) {
  // The rank test comes first, so a shorter shape never reaches dim(3).
  if (window.rank() != 4 || window.dim(0) != 1 || window.dim(1) != 2 || window.dim(2) != bins ||
      window.dim(3) != frames) {
    common::stop("Spectrum window does not match the network");
  }
}

}  // namespace networks
