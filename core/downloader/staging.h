#pragma once
// Staging files: a file that others may see is written under a private name
// beside its target and moved over the target by one rename, so readers find
// either the earlier file or the complete new one.
//
// Names follow "<file name>.<process id>.<n>.download", n from one counter of
// the process (shared by model files and the manifest cache). When that name
// would be longer than the directory's file system allows, the file name part
// is cut short (at a character boundary) until it fits: the process id and the
// counter keep it unique all the same. A staging file
// is created exclusively and never through a symbolic link; when the name is
// taken (a planted link, or a process with the same id in another pid
// namespace sharing the directory) the next counter value is tried.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "downloader/error.h"

namespace zel_model_downloader {

// The next staging path for `target`, beside it (never fails; takes one
// counter value).
std::filesystem::path staging_path(const std::filesystem::path& target);

// The longest file name, in bytes, that the file system holding `dir` accepts
// (NAME_MAX when it cannot tell; an empty `dir` is the working directory).
std::size_t max_name_bytes(const std::filesystem::path& dir);

// A staging file this process created. It is removed when the object goes
// away unless it was renamed over its target first.
class StagingFile {
 public:
  static constexpr int kCreateAttempts = 100;

  // Creates the file (mode 0666 before the umask) under the first free
  // staging name among kCreateAttempts. Errors: Io.
  static Result<StagingFile> create(const std::filesystem::path& target);

  StagingFile(StagingFile&& other) noexcept;
  StagingFile& operator=(StagingFile&&) = delete;
  StagingFile(const StagingFile&) = delete;
  ~StagingFile();

  const std::filesystem::path& path() const { return path_; }

  // Appends `bytes`. Errors: Io.
  Result<void> write(std::string_view bytes);
  // Closes the file (the data stay). Errors: Io.
  Result<void> close();
  // Renames the file over `target`; afterwards it is no longer this object's.
  // Errors: Io, from the errno of the failed rename.
  Result<void> rename_to(const std::filesystem::path& target);

 private:
  StagingFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  std::filesystem::path path_;  // empty once renamed or moved from
};

}  // namespace zel_model_downloader
