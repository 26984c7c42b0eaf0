#pragma once
// Concatenation of two tensors along one dimension.

#include <cstdint>

#include "tarvo/tensor/tensor.h"

namespace tarvo {

// A StackArena temporary with a's shape, dimension `dim` being a's plus b's. A negative dim means
// a's last dimension. Both operands are read as dense blocks; only dimension `dim` is taken from b.
[[nodiscard]] TensorMut concat_into_temporary(Arenas& arenas, const Tensor& a, const Tensor& b,
                                              std::int64_t dim);

}  // namespace tarvo
