#include "common/utf8.h"

#include <cstddef>
#include <cstdint>

namespace common {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed sequence at `i` (`valid` stays true), or, with
// `valid` false, the length of its maximal well-formed prefix (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, bool& valid) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  valid = true;
  if (b0 < 0x80u) return 1;
  std::size_t width = 0;
  // The second byte's range excludes overlong forms, surrogates and code
  // points above U+10FFFF in one test.
  std::uint8_t lo = 0x80u;
  std::uint8_t hi = 0xBFu;
  if (b0 >= 0xC2u && b0 <= 0xDFu) {
    width = 2;
  } else if (b0 >= 0xE0u && b0 <= 0xEFu) {
    width = 3;
    if (b0 == 0xE0u) lo = 0xA0u;
    if (b0 == 0xEDu) hi = 0x9Fu;
  } else if (b0 >= 0xF0u && b0 <= 0xF4u) {
    width = 4;
    if (b0 == 0xF0u) lo = 0x90u;
    if (b0 == 0xF4u) hi = 0x8Fu;
  } else {
    valid = false;
    return 1;
  }
  for (std::size_t k = 1; k < width; ++k) {
    if (i + k >= s.size()) {
      valid = false;
      return k;
    }
    const std::uint8_t b = byte(i + k);
    const bool in_range = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0u) == 0x80u;
    if (!in_range) {
      valid = false;
      return k;
    }
  }
  return width;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    bool valid = true;
    i += sequence_at(bytes, i, valid);
    if (!valid) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    bool valid = true;
    const std::size_t n = sequence_at(bytes, i, valid);
    out.append(valid ? bytes.substr(i, n) : kReplacement);
    i += n;
  }
  return out;
}

}  // namespace common
