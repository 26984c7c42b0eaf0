/*
 * Turns one stored tensor reference into a weight view. The element bytes come either from the
 * region registered for this thread, addressed by a start and an end offset, or from the reader
 * itself, as a count followed by the elements. Both paths then read rank, four dimensions and four
 * strides, and the shape is checked against the element count before the view is made.
 */
#include "zelmodel/container/deserialization/tensor_reference.h"

#include <array>

#include "common/checked.h"
#include "zelmodel/container/deserialization/decode_context.h"

namespace zelmodel::container::deserialization {

using error::DecodeErrorKind;

Tensor decode_reference(CountingReader& r) noexcept {
  if (!r.ok()) return {};
  const std::uint8_t* bytes = nullptr;
  std::size_t count = 0;
  if (const auto region = current_data_region()) {
    const std::uint64_t start = r.u64();
    const std::uint64_t end = r.u64();
    if (!r.ok()) return {};
    // Refusing end < start here keeps the subtraction below from wrapping.
    if (end < start || end > region->length) {
      r.fail(DecodeErrorKind::invalid(kOffsetsOutsideRegion));
      return {};
    }
    if ((end - start) % 4 != 0) {
      r.fail(DecodeErrorKind::invalid(kByteLengthNotMultiple));
      return {};
    }
    bytes = region->start + start;
    if (reinterpret_cast<std::uintptr_t>(bytes) % 4 != 0) {
      r.fail(DecodeErrorKind::invalid(kNotAligned));
      return {};
    }
    count = static_cast<std::size_t>((end - start) / 4);
  } else {
    const std::uint64_t n = r.u64();
    if (!r.ok()) return {};
    if (n >= (std::uint64_t{1} << 62)) {
      r.fail(DecodeErrorKind::too_large());
      return {};
    }
    bytes = r.take(static_cast<std::size_t>(n) * 4);  // n < 2^62: no overflow
    if (bytes == nullptr) return {};
    if (reinterpret_cast<std::uintptr_t>(bytes) % 4 != 0) {
      r.fail(DecodeErrorKind::invalid(kNotAligned));
      return {};
    }
    count = static_cast<std::size_t>(n);
  }

  const std::size_t rank = r.usize();
  std::array<std::size_t, 4> shape{};
  std::array<std::size_t, 4> strides{};
  for (auto& d : shape) d = r.usize();
  for (auto& s : strides) s = r.usize();
  if (!r.ok()) return {};

  // Must precede the loops, where 4 - rank would wrap for a rank above 4.
  if (rank < 1 || rank > 4) {
    r.fail(DecodeErrorKind::invalid(kBadRank));
    return {};
  }
  // The furthest element the shape addresses must lie inside the data; a
  // zero dimension addresses nothing.
  bool empty = false;
  // Dimensions are right-aligned: only the last rank entries of the four are examined.
  for (std::size_t i = 4 - rank; i < 4; ++i) empty = empty || shape[i] == 0;
  if (!empty) {
    std::optional<std::size_t> last = 0;
    for (std::size_t i = 4 - rank; i < 4 && last; ++i) {
      // Shape 2 x 3 with strides 3 and 1 gives 1 * 3 + 2 * 1 = 5, so at least 6 elements are
      // needed. An overflow leaves last empty, which is refused below.
      const auto step = common::checked_mul<std::size_t>(shape[i] - 1, strides[i]);
      last = step ? common::checked_add<std::size_t>(*last, *step) : std::nullopt;
    }
    if (!last || *last >= count) {
      r.fail(DecodeErrorKind::invalid(kShapeOutsideData));
      return {};
    }
  }
  // The address was checked to be 4-byte aligned above.
  const auto* elements = static_cast<const float*>(static_cast<const void*>(bytes));
  return make_weight_view(elements, count, rank, shape, strides);
}

}  // namespace zelmodel::container::deserialization
