#include "downloader/utf8.h"

#include <cstddef>
#include <cstdint>

namespace zel_model_downloader {
namespace {

// Length of the well-formed sequence starting at `i`, or 0 when it is not
// one; `*valid_prefix` receives how many of its bytes were acceptable (the
// maximal subsequence that one U+FFFD replaces).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t* valid_prefix) {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = at(i);
  *valid_prefix = 1;
  if (b0 < 0x80u) return 1;
  std::size_t len = 0;
  // The second byte's range excludes overlong forms, surrogates and code points
  // above U+10FFFF in one test.
  std::uint8_t lo = 0x80u;
  std::uint8_t hi = 0xBFu;
  if (b0 >= 0xC2u && b0 <= 0xDFu) {
    len = 2;
  } else if (b0 >= 0xE0u && b0 <= 0xEFu) {
    len = 3;
    if (b0 == 0xE0u) lo = 0xA0u;
    if (b0 == 0xEDu) hi = 0x9Fu;
  } else if (b0 >= 0xF0u && b0 <= 0xF4u) {
    len = 4;
    if (b0 == 0xF0u) lo = 0x90u;
    if (b0 == 0xF4u) hi = 0x8Fu;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const std::uint8_t b = at(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0u) != 0x80u) return 0;
    *valid_prefix = k + 1;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    const std::size_t len = sequence_length(bytes, i, &prefix);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    const std::size_t len = sequence_length(bytes, i, &prefix);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += prefix;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace zel_model_downloader
