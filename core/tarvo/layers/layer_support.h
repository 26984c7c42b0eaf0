#pragma once
// Small helpers the convolution, normalisation and pooling layers share.

#include <cstddef>
#include <optional>
#include <utility>

#include "common/checked.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo::layer_support {

// Releases a tensor's storage now (an arena slot or block goes back at this
// point, which the arena sizes stored in model files depend on).
template <typename T>
void release(T& tensor) {
  T gone = std::move(tensor);
}

// One past the largest element offset a tensor's shape and strides address
// (0 when it has no elements), or nullopt on overflow.
[[nodiscard]] inline std::optional<std::size_t> extent(const Tensor& t) {
  std::size_t last = 0;
  const auto dims = t.dims();
  const auto strides = t.dim_strides();
  for (std::size_t d = 0; d < dims.size(); ++d) {
    if (dims[d] == 0) return std::size_t{0};
    const auto step = common::checked_mul(dims[d] - 1, strides[d]);
    if (!step) return std::nullopt;
    const auto sum = common::checked_add(last, *step);
    if (!sum) return std::nullopt;
    last = *sum;
  }
  return last + 1;
}

// True when every value a per-channel parameter holds for channels 0..n-1
// (at c * its last stride) lies inside it.
[[nodiscard]] inline bool holds_channels(const Tensor& t, std::size_t n) {
  if (n == 0) return true;
  const std::size_t stride = t.strides()[kMaxRank - 1];
  const auto last = common::checked_mul(n - 1, stride);
  return last && *last < t.len();
}

}  // namespace tarvo::layer_support
