#pragma once
// Strict UTF-8 validation (no overlong forms, no surrogates, nothing above U+10FFFF).

#include <string_view>

namespace zel {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace zel
