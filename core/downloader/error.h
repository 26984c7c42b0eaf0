#pragma once
// The downloader's one error type and the result of its fallible operations.
//
// Every payload is owned text: a system, HTTP-client or JSON-reader error is
// rendered at the point of failure, and the display text is the only form in
// which an error leaves the downloader.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace zel_model_downloader {

class Error {
 public:
  // In declaration order; each kind's display text is in display().
  enum class Kind : std::uint8_t {
    Io,                        // "I/O error: {}"
    ManifestDownload,          // "Failed to download manifest: {}"
    ManifestParse,             // "Failed to parse manifest: {}"
    ModelNotFound,             // "Model `{}` not found in manifest"
    MissingCompatibleVersion,  // "Model `{}` missing compatible version v{}"
    ModelFileDownload,         // "Failed to download model file: {}"
    ChecksumMismatch,          // "Checksum mismatch for downloaded model"
  };

  static Error io(std::string text) { return Error(Kind::Io, std::move(text)); }
  // The text of the system error `errno_value`.
  static Error io_errno(int errno_value);
  static Error manifest_download(std::string text) { return Error(Kind::ManifestDownload, std::move(text)); }
  static Error manifest_parse(std::string text) { return Error(Kind::ManifestParse, std::move(text)); }
  static Error model_not_found(std::string model_id) {
    return Error(Kind::ModelNotFound, std::move(model_id));
  }
  static Error missing_compatible_version(std::string model_id, std::uint32_t version) {
    return Error(Kind::MissingCompatibleVersion, std::move(model_id), version);
  }
  static Error model_file_download(std::string text) {
    return Error(Kind::ModelFileDownload, std::move(text));
  }
  static Error checksum_mismatch() { return Error(Kind::ChecksumMismatch, {}); }

  Kind kind() const { return kind_; }
  // The payload text (the model id for the two lookup kinds: the caller's own
  // argument, which display() quotes whole).
  const std::string& text() const { return text_; }
  std::uint32_t version() const { return version_; }

  std::string display() const;

  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string text, std::uint32_t version = 0)
      : kind_(kind), text_(std::move(text)), version_(version) {}

  Kind kind_;
  std::string text_;
  std::uint32_t version_;
};

// Input quoted in an error text: at most kQuotedInputLimit characters (UTF-8
// sequences, never split; at most 4 bytes each), followed by
// "..." when more were cut off. Every error text that quotes what a server
// sent goes through it, so that a text stays small whatever the document's
// size; a caller's own argument (a model id) is quoted whole.
inline constexpr std::size_t kQuotedInputLimit = 200;
std::string quote_input(std::string_view input);

// A value, or the error that prevented it; Result<void> for an operation that
// gives nothing back.
template <typename T>
using Result = common::Result<T, Error>;

}  // namespace zel_model_downloader
