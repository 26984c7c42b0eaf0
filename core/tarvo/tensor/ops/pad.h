#pragma once
// Zero padding of the two innermost dimensions. `Tensor::pad_copy` (tarvo/tensor/tensor.h)
// returns a StackArena temporary filled by `pad_into_tensor_with`.

#include "tarvo/tensor/tensor.h"

namespace tarvo {

// Writes `source` (read as the dense block [N, C, H, W] of its four shape slots: standard layout
// required) into `destination` (dense [N, C, H + top + bottom, W + left + right]) with zeros
// around it. pads = [left, right, top, bottom].
void pad_into_tensor_with(const Tensor& source, TensorMut& destination, const PadAmounts& pads);

}  // namespace tarvo
