/*
 * Makes a single forward pass in which each lead byte fixes the length of its sequence and the
 * range allowed for the second byte; later bytes need only be continuations. The first bad
 * sequence ends the scan, and empty input counts as valid.
 */
#include "capi/utf8.h"

#include <cstddef>
#include <cstdint>

namespace zel {

bool is_valid_utf8(std::string_view bytes) noexcept {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  auto is_cont = [](std::uint8_t b) { return (b & 0xC0u) == 0x80u; };
  while (i < n) {
    const std::uint8_t b0 = at(i);
    if (b0 < 0x80u) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // The allowed range of the second byte excludes overlong forms, surrogates and
    // code points above U+10FFFF in one test.
    std::uint8_t lo = 0x80u;
    std::uint8_t hi = 0xBFu;
    if (b0 >= 0xC2u && b0 <= 0xDFu) {
      len = 2;
    } else if (b0 >= 0xE0u && b0 <= 0xEFu) {
      len = 3;
      // E0 80 80 would spell U+0000 in three bytes; with lo at A0 its second byte 80 is refused.
      if (b0 == 0xE0u) lo = 0xA0u;
      if (b0 == 0xEDu) hi = 0x9Fu;
    } else if (b0 >= 0xF0u && b0 <= 0xF4u) {
      len = 4;
      if (b0 == 0xF0u) lo = 0x90u;
      if (b0 == 0xF4u) hi = 0x8Fu;
    } else {
      return false;
    }
    // Must come before the reads at i + 1 and beyond, which would otherwise run past a sequence
    // cut short by the end.
    if (n - i < len) return false;
    const std::uint8_t b1 = at(i + 1);
    if (b1 < lo || b1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (!is_cont(at(i + k))) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace zel
