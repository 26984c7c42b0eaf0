#pragma once
// ASCII case folding for protocol text: header and directive names, URL
// schemes, the spellings of settings. Only the letters A-Z and a-z fold; every
// other byte, UTF-8 included, compares exactly.

#include <string_view>

namespace common {

// True when `a` and `b` have the same length and equal bytes once ASCII
// letters are folded to one case.
[[nodiscard]] bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept;

}  // namespace common
