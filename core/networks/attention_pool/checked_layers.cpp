/*
 * Shape predicates come first and layer creation second: linear tests the weight with is_matrix
 * and a present bias with is_vector, and calls Linear::create only when both fit. The first
 * failure writes its reason to error and yields an empty optional.
 */
#include "networks/attention_pool/checked_layers.h"

#include "common/checked.h"

namespace tarvo::checked {

bool is_matrix(const Tensor& t, std::size_t rows, std::size_t cols) {
  if (t.rank() < 2) return false;
  const auto dims = t.dims();
  // Written as d + 2 < size so that nothing is subtracted from an unsigned size.
  for (std::size_t d = 0; d + 2 < dims.size(); ++d)
    if (dims[d] != 1) return false;
  if (t.dim(t.rank() - 2) != rows || t.dim(t.rank() - 1) != cols) return false;
  // An empty matrix addresses no element, and rows - 1 or cols - 1 would wrap below.
  if (rows == 0 || cols == 0) return true;
  // The last element addressed by the matrix's strides must lie inside the tensor.
  const auto r = common::checked_mul(rows - 1, t.stride(t.rank() - 2));
  const auto c = common::checked_mul(cols - 1, t.stride(t.rank() - 1));
  if (!r || !c) return false;
  const auto last = common::checked_add(*r, *c);
  // For 3 x 4 with strides 4 and 1 the last offset is 2 * 4 + 3 = 11, so len must be at least 12.
  return last && *last < t.len();
}

bool is_vector(const Tensor& t, std::size_t n) {
  return t.is_standard_layout() && t.numel() == n && t.len() >= n;
}

std::optional<Linear> linear(const Tensor& weight, const std::optional<Tensor>& bias, std::size_t in,
                             std::size_t out, const char* what, std::string& error) {
  if (!is_matrix(weight, in, out)) {
    error = std::string(what) + ": weight is not a [" + std::to_string(in) + ", " + std::to_string(out) +
            "] matrix";
    return std::nullopt;
  }
  if (bias && !is_vector(*bias, out)) {
    error = std::string(what) + ": bias does not hold " + std::to_string(out) + " values";
    return std::nullopt;
  }
  // Views are handed over, so the record keeps its tensors.
  auto layer =
      Linear::create(weight.as_view(), in, out, bias ? std::optional<Tensor>(bias->as_view()) : std::nullopt);
  if (!layer) error = std::string(what) + ": weight or bias outside its data";
  return layer;
}

}  // namespace tarvo::checked
