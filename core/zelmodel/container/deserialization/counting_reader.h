#pragma once
// CountingReader: the cursor through which every record decoder reads the
// metadata section, with the container's primitive encodings.
//
// Encodings (all little-endian, no padding between fields):
//   varint   first byte b < 251 is the value; 251 + u16, 252 + u32, 253 + u64.
//            254 (u128) and 255 (reserved) are refused, and so is 253 for a
//            u32 field. Non-minimal forms are accepted.
//   bool     one byte, 0 or 1.
//   f32      four raw bytes.
//   optional tag byte 0 (absent) or 1 (present, value follows).
//   enum     variant index as a u32 varint, then the variant's fields.
//   String   usize varint length, then that many UTF-8 bytes.
//   Duration u64 varint seconds, u32 varint nanoseconds (carried into seconds).
//
// The reader is sticky: the first refused value is recorded, and every read
// after it returns a neutral value without moving. Record decoders therefore
// read straight through their fields and the caller checks `ok()` once; the
// error reported is always the first one, as if decoding had stopped there.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "zelmodel/duration.h"
#include "zelmodel/error.h"

namespace zelmodel::container::deserialization {

static_assert(sizeof(std::size_t) == 8, "usize fields are read as u64");

class CountingReader {
 public:
  CountingReader(const std::uint8_t* data, std::size_t len) noexcept : data_(data), len_(len) {}

  [[nodiscard]] std::size_t remaining() const noexcept { return len_ - pos_; }
  [[nodiscard]] std::size_t consumed() const noexcept { return pos_; }
  [[nodiscard]] const std::uint8_t* position() const noexcept { return data_ + pos_; }

  [[nodiscard]] bool ok() const noexcept { return !failure_.has_value(); }
  [[nodiscard]] const std::optional<error::DecodeErrorKind>& failure() const noexcept { return failure_; }
  // Records a failure unless one is already recorded.
  void fail(const error::DecodeErrorKind& kind) noexcept {
    if (!failure_) failure_ = kind;
  }

  // Takes n bytes in place; nullptr (and Truncated) when fewer remain.
  const std::uint8_t* take(std::size_t n) noexcept;

  std::uint8_t u8() noexcept;
  std::uint16_t u16_le() noexcept;
  std::uint32_t u32_le() noexcept;

  std::uint32_t u32() noexcept;  // varint
  std::uint64_t u64() noexcept;  // varint
  std::size_t usize() noexcept { return u64(); }
  bool boolean() noexcept;
  float f32() noexcept;
  // The tag of an optional value: true when a value follows.
  bool optional_tag(const char* type_name) noexcept;
  // An enumeration index in 0..=last.
  std::uint32_t variant(const char* enum_name, std::uint32_t last) noexcept;
  // Allocates only after the whole length is known to be present.
  std::string string();
  Duration duration() noexcept;

 private:
  std::uint64_t varint(error::IntegerWidth field_width) noexcept;

  const std::uint8_t* data_;
  std::size_t len_;
  std::size_t pos_ = 0;
  std::optional<error::DecodeErrorKind> failure_;
};

}  // namespace zelmodel::container::deserialization
