#pragma once
// CRC-32 of IEEE 802.3 / zlib (reflected polynomial 0xEDB88320, initial value
// all ones, final complement), table-driven, eight bytes per step.

#include <cstddef>
#include <cstdint>

namespace zelmodel {

// CRC-32 of `len` bytes.
[[nodiscard]] std::uint32_t crc32(const std::uint8_t* data, std::size_t len) noexcept;

// Continues a CRC over more bytes: crc32_update(crc32(a), b) == crc32(a ++ b).
// Start from 0 for an empty prefix.
[[nodiscard]] std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data,
                                         std::size_t len) noexcept;

}  // namespace zelmodel
