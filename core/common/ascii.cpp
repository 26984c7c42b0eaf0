/*
 * Compares text byte by byte, folding each pair on the fly, so nothing is allocated and the locale
 * plays no part.
 */
#include "common/ascii.h"

#include <cstddef>

namespace common {

namespace {

// 'Q' - 'A' + 'a' gives 'q'.
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace common
