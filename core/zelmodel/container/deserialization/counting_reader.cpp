/*
 * Decodes primitive values from a byte span through one cursor and one failure slot. Each read
 * goes through take, which checks the bounds and moves the position, so no other method here
 * changes it. Multi-byte counts and indices come from varint, and string, variant and duration
 * build on it through u32 and u64. Once a failure is recorded, take returns nullptr and its
 * callers turn that into zero, false or an empty value.
 */
#include "zelmodel/container/deserialization/counting_reader.h"

#include <cstring>
#include <string_view>

#include "common/utf8.h"

namespace zelmodel::container::deserialization {

using error::DecodeErrorKind;
using error::IntegerWidth;

const std::uint8_t* CountingReader::take(std::size_t n) noexcept {
  if (!ok()) return nullptr;
  if (n > remaining()) {
    // The error carries the shortfall, not the size asked for: 4 bytes wanted with 1 left reports
    // 3, and the position stays put.
    fail(DecodeErrorKind::truncated(n - remaining()));
    return nullptr;
  }
  const std::uint8_t* p = data_ + pos_;
  pos_ += n;
  return p;
}

std::uint8_t CountingReader::u8() noexcept {
  const std::uint8_t* p = take(1);
  return p ? *p : 0;
}

std::uint16_t CountingReader::u16_le() noexcept {
  const std::uint8_t* p = take(2);
  if (!p) return 0;
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t CountingReader::u32_le() noexcept {
  const std::uint8_t* p = take(4);
  if (!p) return 0;
  std::uint32_t v = 0;
  // Copied rather than read through a cast pointer, because p may have any alignment.
  std::memcpy(&v, p, 4);
  return v;
}

std::uint64_t CountingReader::varint(IntegerWidth field_width) noexcept {
  if (!ok()) return 0;
  const std::uint8_t* p = take(1);
  if (!p) return 0;
  const std::uint8_t b = *p;
  if (b < 251) return b;
  if (b == 254) {
    fail(DecodeErrorKind::bad_integer_width(field_width, IntegerWidth::U128));
    return 0;
  }
  if (b == 255) {
    fail(DecodeErrorKind::bad_integer_width(field_width, IntegerWidth::Reserved));
    return 0;
  }
  // Refused by its marker alone, even if the eight bytes would hold a small value, which keeps the
  // narrowing cast in u32 lossless.
  if (b == 253 && field_width == IntegerWidth::U32) {
    fail(DecodeErrorKind::bad_integer_width(field_width, IntegerWidth::U64));
    return 0;
  }
  const std::size_t n = b == 251 ? 2 : b == 252 ? 4 : 8;
  const std::uint8_t* q = take(n);
  if (!q) return 0;
  std::uint64_t v = 0;
  // Lowest byte first: 251, 44, 1 gives 44 + (1 << 8) = 300.
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(q[i]) << (8 * i);
  return v;
}

std::uint32_t CountingReader::u32() noexcept { return static_cast<std::uint32_t>(varint(IntegerWidth::U32)); }

std::uint64_t CountingReader::u64() noexcept { return varint(IntegerWidth::U64); }

bool CountingReader::boolean() noexcept {
  if (!ok()) return false;
  const std::uint8_t* p = take(1);
  if (!p) return false;
  if (*p > 1) {
    fail(DecodeErrorKind::bad_bool(*p));
    return false;
  }
  return *p == 1;
}

float CountingReader::f32() noexcept {
  const std::uint8_t* p = take(4);
  float v = 0.0f;
  if (p) std::memcpy(&v, p, 4);
  return v;
}

bool CountingReader::optional_tag(const char* type_name) noexcept {
  if (!ok()) return false;
  const std::uint8_t* p = take(1);
  if (!p) return false;
  if (*p > 1) {
    fail(DecodeErrorKind::bad_variant(type_name, 0, 1, *p));
    return false;
  }
  return *p == 1;
}

std::uint32_t CountingReader::variant(const char* enum_name, std::uint32_t last) noexcept {
  if (!ok()) return 0;
  const std::uint32_t index = u32();
  if (!ok()) return 0;
  if (index > last) {
    fail(DecodeErrorKind::bad_variant(enum_name, 0, last, index));
    return 0;
  }
  return index;
}

std::string CountingReader::string() {
  if (!ok()) return {};
  const std::uint64_t len = u64();
  if (!ok()) return {};
  // Compared with the bytes present before anything is reserved.
  if (len > remaining()) {
    fail(DecodeErrorKind::truncated(len - remaining()));
    return {};
  }
  // Cannot fail here, since the length was just compared with remaining.
  const std::uint8_t* p = take(static_cast<std::size_t>(len));
  const std::string_view text(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
  if (!common::is_valid_utf8(text)) {
    fail(DecodeErrorKind::bad_utf8());
    return {};
  }
  return std::string(text);
}

Duration CountingReader::duration() noexcept {
  if (!ok()) return {};
  std::uint64_t seconds = u64();
  std::uint32_t nanos = u32();
  if (!ok()) return {};
  constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
  if (nanos >= kNanosPerSecond) {
    // Nanos 2,500,000,000 with seconds 1 gives carry 2, so the result is 3 s and 500,000,000 ns.
    // The overflow test subtracts from the maximum so that it cannot itself wrap.
    const std::uint64_t carry = nanos / kNanosPerSecond;
    if (seconds > UINT64_MAX - carry) {
      fail(DecodeErrorKind::bad_duration(seconds, nanos));
      return {};
    }
    seconds += carry;
    nanos %= kNanosPerSecond;
  }
  return Duration{seconds, nanos};
}

}  // namespace zelmodel::container::deserialization
