#pragma once
// Exchange of two dimensions. `TensorMut::transpose_copy` (tarvo/tensor/tensor.h) returns a
// StackArena temporary; these are its parts, also called directly by layers and runners.

#include <array>
#include <cstddef>
#include <span>

#include "tarvo/tensor/tensor.h"

namespace tarvo {

// The four output shape slots: 1s, then `shape` (the rank's slots) with dim1 and dim2 exchanged.
// dim1 == dim2 stops the process ("dim1 and dim2 must be different"); an index not below the
// rank stops it too.
[[nodiscard]] Shape create_output_shape(std::span<const std::size_t> shape, std::size_t dim1,
                                        std::size_t dim2);

// Fills `destination` (standard layout, the exchanged shape). A rank-2 source with
// (dim1, dim2) = (0, 1) takes the 2-D path (32 x 32 tiles once either side exceeds 64); every
// other case runs `transpose_recursive`.
void transpose_standard_layout(const Tensor& source, TensorMut& destination, std::size_t dim1,
                               std::size_t dim2);

// The general walk through both tensors' strides, from `depth` with the index arrays given.
void transpose_recursive(const Tensor& source, TensorMut& destination,
                         std::array<std::size_t, 4> source_index,
                         std::array<std::size_t, 4> destination_index, std::size_t depth, std::size_t dim1,
                         std::size_t dim2);

}  // namespace tarvo
