#pragma once
// Right-aligned four-slot shapes and strides.
//
// A tensor of rank r (1 to 4) keeps its dimensions in the LAST r of four slots; dimension d of
// the rank lives in slot 4 - r + d. Tensors the engine creates hold 1 in the leading shape slots
// and the contiguous strides in all four stride slots; weight tensors keep whatever the model
// file stores there, so every operation reads only the last `rank` slots (`Shape::with_dim`).

#include <array>
#include <cstddef>
#include <span>

namespace tarvo {

inline constexpr std::size_t kMaxRank = 4;

// Four size slots, used for both shapes and strides.
struct Shape {
  std::array<std::size_t, kMaxRank> slots{1, 1, 1, 1};

  constexpr std::size_t& operator[](std::size_t slot) { return slots[slot]; }
  constexpr const std::size_t& operator[](std::size_t slot) const { return slots[slot]; }
  friend constexpr bool operator==(const Shape&, const Shape&) = default;

  // The last `rank` slots, in dimension order. A rank above 4 stops the process.
  [[nodiscard]] std::span<const std::size_t> with_dim(std::size_t rank) const;

  // Right-aligns 1 to 4 dimensions with leading 1s; another count stops the process.
  [[nodiscard]] static Shape from_dims(std::span<const std::size_t> dims);
};

// (s1*s2*s3, s2*s3, s3, 1) for shape s: the strides of a dense row-major tensor.
[[nodiscard]] constexpr Shape contiguous_strides(const Shape& s) {
  Shape out;
  out[3] = 1;
  out[2] = s[3];
  out[1] = s[2] * s[3];
  out[0] = s[1] * s[2] * s[3];
  return out;
}

// Standard layout: the last `rank` stride slots equal those of `contiguous_strides(shape)`.
// The comparison is exact: a size-1 dimension with another stride is not standard.
[[nodiscard]] bool is_standard_layout(const Shape& shape, const Shape& strides, std::size_t rank);

}  // namespace tarvo
