#pragma once
// One model file named by a manifest entry: reused when the file in the
// download directory already carries the entry's checksum, otherwise fetched
// into a staging file, validated there and renamed into place. The target is
// at every moment absent, the earlier file, or one complete validated file.

#include <filesystem>
#include <string>
#include <string_view>

#include "downloader/error.h"
#include "downloader/https_client.h"
#include "downloader/manifest.h"

namespace zel_model_downloader {

// A downloadable model: the three strings of its manifest entry.
struct Model {
  std::string file;
  std::string filename;
  std::string checksum;

  Model() = default;
  explicit Model(const manifest::ModelMetadata& entry)
      : file(entry.file), filename(entry.filename), checksum(entry.checksum) {}

  // The validated file `download_dir`/`filename`. `download_dir` exists.
  // Errors: Io, ModelFileDownload, ChecksumMismatch (`stop` true ends the
  // transfer: ModelFileDownload with kStoppedText). No staging file of this
  // call survives it, whatever the outcome; the staging files of `filename`
  // that downloads killed earlier left behind are removed first.
  Result<std::filesystem::path> download(const std::filesystem::path& download_dir, const Remote& remote,
                                         const StopCheck& stop = StopCheck()) const;

  bool operator==(const Model&) const = default;
};

// Whether the SHA-256 of the file's bytes, in hexadecimal, equals `checksum`
// (same length, ASCII letter case ignored, nothing trimmed). Anything but a
// regular file under `path` (a symbolic link, a FIFO, a device) is false
// without being followed or read; a directory is an error. Errors: Io.
Result<bool> validate_file(const std::filesystem::path& path, std::string_view checksum);

// A name that stays inside the download directory, is not the cache file and
// shows as what it is: valid UTF-8, one component, not empty, "." or "..",
// without "/", NUL or another control character (C0, DEL or C1), without a
// bidirectional override or isolate (U+202A-U+202E, U+2066-U+2069), not
// ".manifest-cache.json", and at most NAME_MAX bytes.
bool is_plain_file_name(std::string_view name);

}  // namespace zel_model_downloader
