#pragma once
// UTF-8 checks of downloaded and cached text, and the lossy conversion of file
// names into text (invalid sequences become U+FFFD).

#include <string>
#include <string_view>

namespace zel_model_downloader {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` with every maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zel_model_downloader
