#pragma once
// Element copy between tensors of any layout: `TensorMut::copy_from_tensor` and
// `Tensor::copy_into_boxed` (members, declared in tarvo/tensor/tensor.h).
//
// Elements are paired by their row-major position in each tensor's own shape: with equal shapes
// this is an element-wise copy between any two layouts; with different shapes of one element
// count it copies in row-major order. Two standard-layout tensors copy as one block.

#include "tarvo/tensor/tensor.h"
