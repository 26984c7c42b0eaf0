#pragma once
// Layers of the analysis and speaker networks built from their weight records with every shape
// checked against the widths the network fixes: a model file that does not fit is refused when
// the network is built, not stopped when it first runs.

#include <cstddef>
#include <optional>
#include <string>

#include "tarvo/custom_layers/analysis_records.h"
#include "tarvo/layers/linear.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo::checked {

// A weight of `rows` x `cols` values seen as a matrix: rank 2 or more, leading dimensions 1,
// the last two (rows, cols), and the addressed span inside the tensor's len.
[[nodiscard]] bool is_matrix(const Tensor& t, std::size_t rows, std::size_t cols);
// A per-channel vector: exactly n values in standard layout.
[[nodiscard]] bool is_vector(const Tensor& t, std::size_t n);

// Linear in -> out: weight [in, out], optional bias of out values.
[[nodiscard]] std::optional<Linear> linear(const LinearParams& p, std::size_t in, std::size_t out, const char* what,
                                           std::string& error);

}  // namespace tarvo::checked

