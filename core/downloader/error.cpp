#include "downloader/error.h"

#include <system_error>

namespace zel_model_downloader {

std::string quote_input(std::string_view input) {
  std::size_t characters = 0;
  std::size_t continuations = 0;  // of the character counted last
  for (std::size_t i = 0; i < input.size(); ++i) {
    // A character is a byte and at most three continuation bytes after it,
    // so that a sequence is never split and no run of bytes counts as one.
    if ((static_cast<unsigned char>(input[i]) & 0xC0u) == 0x80u && characters > 0 && continuations < 3) {
      ++continuations;
      continue;
    }
    if (characters == kQuotedInputLimit) return std::string(input.substr(0, i)) + "...";
    ++characters;
    continuations = 0;
  }
  return std::string(input);
}

Error Error::io_errno(int errno_value) { return io(std::generic_category().message(errno_value)); }

std::string Error::display() const {
  switch (kind_) {
    case Kind::Io:
      return "I/O error: " + text_;
    case Kind::ManifestDownload:
      return "Failed to download manifest: " + text_;
    case Kind::ManifestParse:
      return "Failed to parse manifest: " + text_;
    case Kind::ModelNotFound:
      return "Model `" + text_ + "` not found in manifest";
    case Kind::MissingCompatibleVersion:
      return "Model `" + text_ + "` missing compatible version v" + std::to_string(version_);
    case Kind::ModelFileDownload:
      return "Failed to download model file: " + text_;
    case Kind::ChecksumMismatch:
      return "Checksum mismatch for downloaded model";
  }
  return {};
}

}  // namespace zel_model_downloader
