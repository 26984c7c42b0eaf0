/*
 * Converts between plain dimension lists and right-aligned four-slot shapes, and tests strides for
 * density over only the slots that a rank uses.
 */
#include "tarvo/tensor/shape.h"

#include "common/stop.h"

namespace tarvo {

std::span<const std::size_t> Shape::with_dim(std::size_t rank) const {
  if (rank > kMaxRank) common::stop("tensor rank must be 1 to 4");
  return std::span<const std::size_t>(slots).last(rank);
}

Shape Shape::from_dims(std::span<const std::size_t> dims) {
  if (dims.empty() || dims.size() > kMaxRank) common::stop("tensor rank must be 1 to 4");
  Shape out;
  const std::size_t first = kMaxRank - dims.size();
  for (std::size_t i = 0; i < dims.size(); ++i) out[first + i] = dims[i];
  return out;
}

bool is_standard_layout(const Shape& shape, const Shape& strides, std::size_t rank) {
  if (rank > kMaxRank) common::stop("tensor rank must be 1 to 4");
  const Shape contiguous = contiguous_strides(shape);
  // Slots before the rank's own may hold unrelated values, so they are skipped: {1, 1, 2, 3} at
  // rank 2 needs only strides 3 and 1.
  for (std::size_t slot = kMaxRank - rank; slot < kMaxRank; ++slot) {
    if (strides[slot] != contiguous[slot]) return false;
  }
  return true;
}

}  // namespace tarvo
