#pragma once
// The tensor reference: how a weight tensor is stored in a record.
//
// With a data region registered (inside Model::from_slice):
//   start u64, end u64 (byte offsets into the region, end exclusive),
//   rank usize, shape 4 × usize, strides 4 × usize (elements, right-aligned).
// Without one (a record decoded on its own):
//   n u64 (element count), 4n bytes of elements inline, rank, shape, strides.
// The result is always a borrowed view of the bytes; nothing is copied.

#include "zelmodel/container/deserialization/counting_reader.h"
#include "zelmodel/tensor.h"

namespace zelmodel::container::deserialization {

inline constexpr const char* kOffsetsOutsideRegion = "Tensor offsets outside of data region";
inline constexpr const char* kByteLengthNotMultiple = "Tensor byte length is not a multiple of element size";
inline constexpr const char* kNotAligned = "Tensor data is not properly aligned";
inline constexpr const char* kBadRank = "Tensor rank must be 1 to 4";
inline constexpr const char* kShapeOutsideData =
    "Tensor shape and strides address elements outside of its data";

// Reads one tensor reference. On failure the reader holds the error and the
// returned tensor is empty.
[[nodiscard]] Tensor decode_reference(CountingReader& r) noexcept;

}  // namespace zelmodel::container::deserialization
