#include "downloader/error.h"

#include <system_error>

namespace zel_model_downloader {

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
