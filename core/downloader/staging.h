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
//
// Ownership: the writer holds an exclusive flock() on its staging file from
// creation until the file is renamed or removed. The lock belongs to the open
// file description, so it ends with the writer however the writer ends (a
// kill included), it does not depend on the process id (which may be reused),
// and two writers in one process hold two separate locks. A staging file whose
// lock can be taken therefore has no live writer: it was left by a process
// that died, and remove_abandoned_staging_files() removes it. Writers of this
// process are also listed in memory, which keeps them safe where flock() is
// emulated with per-process record locks (NFS).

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

// Whether `name` is a staging name that staging_path() makes for `target`, in
// any process and with any counter value: the target's file name part (cut
// as staging_path() cuts it), ".", a process id, ".", a counter, ".download",
// both numbers plain decimal without leading zeros.
bool is_staging_name_of(std::string_view name, const std::filesystem::path& target);

// Removes, from `target`'s directory, the staging files of `target` that no
// live writer owns: regular files with a staging name of `target` whose lock
// can be taken. The lock is held while the name is unlinked, so a writer in
// this process or another is never disturbed; symbolic links, directories and
// every other kind of file, and every other name, are left alone (nothing is
// followed). Failures are ignored: a file that cannot be examined stays.
// Staging names are cut only for file names close to the file system's limit;
// two such targets whose names share the kept part share their staging names.
void remove_abandoned_staging_files(const std::filesystem::path& target);

// A staging file this process created and holds the lock on. It is removed
// when the object goes away unless it was renamed over its target first.
class StagingFile {
 public:
  static constexpr int kCreateAttempts = 100;

  // Creates the file (mode 0666 before the umask) under the first free
  // staging name among kCreateAttempts and takes its lock. Errors: Io.
  static Result<StagingFile> create(const std::filesystem::path& target);

  StagingFile(StagingFile&& other) noexcept;
  StagingFile& operator=(StagingFile&&) = delete;
  StagingFile(const StagingFile&) = delete;
  ~StagingFile();

  const std::filesystem::path& path() const { return path_; }
  // The open file (read and write), for reading back what was written.
  int fd() const { return fd_; }

  // Appends `bytes`. Errors: Io.
  Result<void> write(std::string_view bytes);
  // Ends the writing: reports an error that the file system gives only when a
  // descriptor is closed (data that could not be written). The file stays open
  // and locked. Errors: Io.
  Result<void> finish();
  // Renames the file over `target`; afterwards it is no longer this object's.
  // Errors: Io, from the errno of the failed rename.
  Result<void> rename_to(const std::filesystem::path& target);

 private:
  StagingFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  std::filesystem::path path_;  // empty once renamed or moved from
};

}  // namespace zel_model_downloader
