#pragma once
// The weight tensor type of decoded records: the engine's tensor, always a
// borrowed view into the container's data region.

#include <array>
#include <cstddef>

#include "tarvo/tensor/tensor.h"

namespace zelmodel {

using Tensor = tarvo::Tensor;

// A borrowed view of `len` f32 elements at `data` (4-byte aligned, read-only
// memory owned by the container bytes). The caller has checked rank and bounds.
[[nodiscard]] inline Tensor make_weight_view(const float* data, std::size_t len, std::size_t rank,
                                             const std::array<std::size_t, 4>& shape,
                                             const std::array<std::size_t, 4>& strides) noexcept {
  return Tensor::from_raw_parts(data, len, rank, tarvo::Shape{shape}, tarvo::Shape{strides});
}

}  // namespace zelmodel
