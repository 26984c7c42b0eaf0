#pragma once
// Element-wise arithmetic between tensors: `TensorMut::add` (tarvo/tensor/tensor.h) adds another
// tensor in place, pairing elements by row-major position (no broadcasting).

#include "tarvo/tensor/tensor.h"
