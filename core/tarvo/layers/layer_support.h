#pragma once
// Small helpers the convolution, normalisation and pooling layers share.

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo::layer_support {

// Releases a tensor's storage now (an arena slot or block goes back at this
// point, which the arena sizes stored in model files depend on).
template <typename T>
void release(T& tensor) {
  T gone = std::move(tensor);
}

// One past the largest element offset that dimensions with these strides
// address (0 when one of them is 0), or nullopt on overflow.
[[nodiscard]] inline std::optional<std::size_t> extent(std::span<const std::size_t> dims,
                                                       std::span<const std::size_t> strides) {
  std::size_t last = 0;
  for (std::size_t d = 0; d < dims.size(); ++d) {
    if (dims[d] == 0) return std::size_t{0};
  }
  for (std::size_t d = 0; d < dims.size(); ++d) {
    const auto step = common::checked_mul(dims[d] - 1, strides[d]);
    const auto sum = step ? common::checked_add(last, *step) : std::nullopt;
    if (!sum) return std::nullopt;
    last = *sum;
  }
  return common::checked_add<std::size_t>(last, 1);
}

// The same for a tensor's own shape and strides.
[[nodiscard]] inline std::optional<std::size_t> extent(const Tensor& t) {
  return extent(t.dims(), t.dim_strides());
}

// True when every element a tensor's shape and strides address lies inside its data: the one
// test every layer applies to a borrowed weight before it reads it without per-element checks.
[[nodiscard]] inline bool within_data(const Tensor& t) {
  const auto end = extent(t);
  return end && *end <= t.len();
}

// A per-feature vector that can be read as a flat run: exactly n values in standard layout,
// inside its data.
[[nodiscard]] inline bool is_vector(const Tensor& t, std::size_t n) {
  return t.is_standard_layout() && t.numel() == n && within_data(t);
}

// A borrowed view of the sample at `offset` of a batch (dimension 0 dropped),
// with standard-layout strides, as far as the batch's own strides say the
// sample reaches; a sample beyond the batch's data stops the process.
[[nodiscard]] inline TensorMut sample_view(TensorMut& batch, std::size_t offset, const char* beyond_message) {
  const auto dims = batch.dims().subspan(1);
  const auto reach = extent(dims, batch.dim_strides().subspan(1));
  const auto end = reach ? common::checked_add(offset, *reach) : std::nullopt;
  if (!end || *end > batch.len()) common::stop(beyond_message);
  const Shape shape = Shape::from_dims(dims);
  return TensorMut::from_raw_parts(batch.data() + offset, *reach, dims.size(), shape,
                                   contiguous_strides(shape));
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
