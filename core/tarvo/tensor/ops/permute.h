#pragma once
// Reordering of dimensions: result dimension m is source dimension order[m].
// `TensorMut::permute_copy` (StackArena temporary) and `TensorMut::permute_copy_into_output`
// (HeapArena block) take rank-4 sources and live in tarvo/tensor/tensor.h.

#include <cstddef>
#include <span>

#include "tarvo/tensor/tensor.h"

namespace tarvo {

// Fills `destination` (standard layout, the permuted shape) from `source`; `order` has one entry
// per source dimension. Dense sources with the orders the networks use take scatter loops; every
// other case takes the general walk through the source strides.
void permute_into_tensor(const Tensor& source, TensorMut& destination, std::span<const std::size_t> order);

// The scatter loops for dense sources. Each reads the source sequentially and writes `destination`
// as a flat block; a source of another rank stops the process.
void permute_3d_021_std_layout(const Tensor& source, std::span<float> destination);  // [A,B,C] -> [A,C,B]
void permute_4d_0132_std_layout(const Tensor& source,
                                std::span<float> destination);  // [N,C,H,W] -> [N,C,W,H]
void permute_4d_0231_std_layout(const Tensor& source,
                                std::span<float> destination);  // [N,C,H,W] -> [N,H,W,C]
void permute_4d_0312_std_layout(const Tensor& source,
                                std::span<float> destination);  // [N,C,H,W] -> [N,W,C,H]

}  // namespace tarvo
