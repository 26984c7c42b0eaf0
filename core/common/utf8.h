#pragma once
// Strict UTF-8: the one check of text that arrives as bytes (paths, file names,
// downloaded and cached documents, model strings, environment values), and the
// lossy decoding of bytes that must become text whatever they hold.

#include <string>
#include <string_view>

namespace common {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no sequence cut short. NUL is a valid character.
// Linear in the length, no allocation.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` with every maximal invalid subsequence replaced by one U+FFFD: the
// longest prefix of a well-formed sequence that breaks off, or else one bad
// byte. An overlong form, a surrogate or a code point above U+10FFFF thus
// gives one U+FFFD per byte; a sequence cut short gives one.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace common
