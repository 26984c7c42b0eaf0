#pragma once
// Per-dimension ranges and the arithmetic of views.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "tarvo/tensor/shape.h"

namespace tarvo {

// A half-open range [start, end) of one dimension of size d. A negative bound counts from the
// end (s + d); kRangeEnd as a bound means d.
inline constexpr std::int64_t kRangeEnd = std::numeric_limits<std::int64_t>::max();

struct Range {
  std::int64_t start = 0;
  std::int64_t end = kRangeEnd;

  static constexpr Range all() { return {0, kRangeEnd}; }
  static constexpr Range from(std::int64_t start) { return {start, kRangeEnd}; }
  static constexpr Range single(std::int64_t index) { return {index, index + 1}; }
};

namespace view {

struct ViewInfo {
  Shape shape;        // the lengths of the ranges, right-aligned with leading 1s
  std::size_t start;  // offset of the view's first element in the source, in elements
  std::size_t end;    // one past the last element the view can address
};

// One range per dimension, in order (1 to 4 of them; dims and strides hold at least as many
// entries). Each resolved range must satisfy 0 <= start <= end <= d, else the process stops.
// An empty view (some range of length 0) addresses nothing: end = start.
[[nodiscard]] ViewInfo calculate_view_info(std::span<const std::size_t> dims, std::span<const Range> ranges,
                                           std::span<const std::size_t> strides);

}  // namespace view
}  // namespace tarvo
