#pragma once
// DECODE_CONTEXT: the data region of the container being decoded on this
// thread, read by the tensor-reference decoder.
//
// It is per thread so that any number of threads may decode containers at
// once. A guard registers the region and clears it on every way out of the
// decode, exceptions included.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zelmodel::container::deserialization {

struct DataRegion {
  const std::uint8_t* start = nullptr;
  std::size_t length = 0;
};

// The region registered on this thread, if any.
[[nodiscard]] std::optional<DataRegion> current_data_region() noexcept;

class DecodeContextGuard {
 public:
  // Stops the process with "tensor decode context already in use" when this
  // thread already decodes a container (a nested decode).
  explicit DecodeContextGuard(DataRegion region) noexcept;
  ~DecodeContextGuard();
  DecodeContextGuard(const DecodeContextGuard&) = delete;
  DecodeContextGuard& operator=(const DecodeContextGuard&) = delete;
};

}  // namespace zelmodel::container::deserialization
