#pragma once
// Layers of the analysis and speaker networks built from their weight records with every shape
// checked against the widths the network fixes: a model file that does not fit is refused when
// the network is built, not stopped when it first runs.

#include <cstddef>
#include <optional>
#include <string>

#include "networks/attention_pool/analysis_records.h"
#include "tarvo/layers/linear.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo::checked {

// A weight of `rows` x `cols` values seen as a matrix: rank 2 or more, leading dimensions 1,
// the last two (rows, cols), and the addressed span inside the tensor's len.
[[nodiscard]] bool is_matrix(const Tensor& t, std::size_t rows, std::size_t cols);
// A per-channel vector: exactly n values in standard layout.
[[nodiscard]] bool is_vector(const Tensor& t, std::size_t n);

// Linear in -> out: weight [in, out], optional bias of out values.
[[nodiscard]] std::optional<Linear> linear(const Tensor& weight, const std::optional<Tensor>& bias,
                                           std::size_t in, std::size_t out, const char* what,
                                           std::string& error);
// The same from a weight-and-bias record (linear, or a convolution read as a linear layer).
template <typename Params>
[[nodiscard]] std::optional<Linear> linear(const Params& p, std::size_t in, std::size_t out, const char* what,
                                           std::string& error) {
  return linear(p.weight, p.bias, in, out, what, error);
}

}  // namespace tarvo::checked
