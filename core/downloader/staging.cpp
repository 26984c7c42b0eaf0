#include "downloader/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/utf8.h"

namespace zel_model_downloader {
namespace {

std::atomic<std::uint64_t> g_counter{0};

constexpr std::string_view kStagingExtension = ".download";

// The staging files this process is writing, by device and inode. The mutex
// is held while a name is checked against the list and unlinked, and while a
// writer enters its file, so the two never interleave.
struct LiveFiles {
  std::mutex mutex;
  std::set<std::pair<dev_t, ino_t>> files;
};

std::atomic<LiveFiles*> g_live{nullptr};

// Only the thread that forked lives on in the child, and another thread may
// have held the mutex: the child starts a list of its own. The files written
// in the parent stay safe through their locks, which the child cannot take.
void fresh_list_in_child() {
  if (g_live.load(std::memory_order_relaxed) != nullptr)
    g_live.store(new LiveFiles, std::memory_order_relaxed);
}

// Never destroyed: a download may run while the process exits.
LiveFiles& live_files() {
  static const bool installed = [] {
    g_live.store(new LiveFiles, std::memory_order_relaxed);
    return pthread_atfork(nullptr, nullptr, fresh_list_in_child) == 0;
  }();
  (void)installed;
  return *g_live.load(std::memory_order_relaxed);
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file name text of `target` that staging names start with, uncut.
std::string file_name_text(const std::filesystem::path& target) {
  const std::filesystem::path name = target.filename();
  return (name.empty() || name == "." || name == "..") ? std::string() : common::utf8_lossy(name.native());
}

// `text` cut so that, followed by a suffix of `suffix_bytes`, it fits in
// `limit` bytes. Only the file name part gives way; `text` is valid UTF-8, so
// stepping back over continuation bytes lands on a character boundary.
std::string_view kept_part(std::string_view text, std::size_t suffix_bytes, std::size_t limit) {
  if (text.size() + suffix_bytes <= limit) return text;
  std::size_t keep = limit > suffix_bytes ? limit - suffix_bytes : 0;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0u) == 0x80u) --keep;
  return text.substr(0, keep);
}

// Plain decimal: digits only, no leading zero but in "0".
bool is_decimal(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool matches(std::string_view name, std::string_view text, std::size_t limit) {
  if (name.size() <= kStagingExtension.size() || !name.ends_with(kStagingExtension)) return false;
  std::string_view rest = name.substr(0, name.size() - kStagingExtension.size());
  // "<file name>.<pid>.<n>": the two numbers are the last two fields.
  const std::size_t counter_dot = rest.rfind('.');
  if (counter_dot == std::string_view::npos || !is_decimal(rest.substr(counter_dot + 1))) return false;
  const std::size_t pid_dot = rest.rfind('.', counter_dot == 0 ? 0 : counter_dot - 1);
  if (pid_dot == std::string_view::npos || pid_dot >= counter_dot ||
      !is_decimal(rest.substr(pid_dot + 1, counter_dot - pid_dot - 1)))
    return false;
  const std::string_view prefix = rest.substr(0, pid_dot);
  return prefix == kept_part(text, name.size() - prefix.size(), limit);
}

// Removes `name` in `dir_fd` if it is a regular file whose lock can be taken
// and that no writer of this process holds.
void remove_if_abandoned(int dir_fd, const char* name) {
  struct stat listed;
  if (::fstatat(dir_fd, name, &listed, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(listed.st_mode)) return;
  // Non-blocking and without following a link, in case the name changed
  // since: the descriptor must still be the regular file just seen.
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  const FdCloser closer{fd};
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || !same_file(opened, listed)) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return;  // its writer is alive
  LiveFiles& live = live_files();
  const std::lock_guard<std::mutex> guard(live.mutex);
  if (live.files.count({opened.st_dev, opened.st_ino}) != 0) return;
  // The name must still be this file: a writer that finished renamed it over
  // its target and released the lock after this file was opened.
  struct stat now;
  if (::fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, opened)) return;
  (void)::unlinkat(dir_fd, name, 0);
}

}  // namespace

std::size_t max_name_bytes(const std::filesystem::path& dir) {
  const long limit = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : std::size_t{NAME_MAX};
}

std::filesystem::path staging_path(const std::filesystem::path& target) {
  const std::string text = file_name_text(target);
  const std::uint64_t n = g_counter.fetch_add(1, std::memory_order_relaxed);
  std::string suffix = ".";
  suffix += std::to_string(static_cast<long long>(::getpid()));
  suffix += '.';
  suffix += std::to_string(n);
  suffix += kStagingExtension;
  const std::filesystem::path dir = target.parent_path();
  return dir / (std::string(kept_part(text, suffix.size(), max_name_bytes(dir))) + suffix);
}

bool is_staging_name_of(std::string_view name, const std::filesystem::path& target) {
  return matches(name, file_name_text(target), max_name_bytes(target.parent_path()));
}

void remove_abandoned_staging_files(const std::filesystem::path& target) {
  const std::filesystem::path dir = target.parent_path();
  const std::string text = file_name_text(target);
  const std::size_t limit = max_name_bytes(dir);
  const int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* listing = ::fdopendir(dir_fd);
  if (listing == nullptr) {
    ::close(dir_fd);
    return;
  }
  // Listed first, removed after: unlinking while reading the directory could
  // make the listing skip or repeat names.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    if (matches(entry->d_name, text, limit)) names.emplace_back(entry->d_name);
  }
  for (const std::string& name : names) remove_if_abandoned(dir_fd, name.c_str());
  ::closedir(listing);
}

Result<StagingFile> StagingFile::create(const std::filesystem::path& target) {
  int error = EEXIST;
  for (int attempt = 0; attempt < kCreateAttempts && error == EEXIST; ++attempt) {
    std::filesystem::path path = staging_path(target);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      error = errno;
      continue;
    }
    // Until the lock is taken the new file looks abandoned: a cleanup may
    // take the lock first (then it removes the file) or may already have
    // removed it. Either way the file is not this writer's: the next name.
    // A file system without locks refuses every cleanup's lock as well.
    int locked;
    do locked = ::flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    struct stat mine;
    struct stat named;
    if ((locked == 0 || errno != EWOULDBLOCK) && ::fstat(fd, &mine) == 0) {
      LiveFiles& live = live_files();
      const std::lock_guard<std::mutex> guard(live.mutex);
      if (mine.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 && same_file(named, mine)) {
        live.files.insert({mine.st_dev, mine.st_ino});
        return StagingFile(fd, std::move(path));
      }
    }
    ::close(fd);
    error = EEXIST;
  }
  return Error::io_errno(error);
}

StagingFile::StagingFile(StagingFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.path_.clear();
}

StagingFile::~StagingFile() {
  // Unlinked while still locked; failures are ignored: there is nothing more
  // to do about them.
  if (!path_.empty()) ::unlink(path_.c_str());
  if (fd_ < 0) return;
  struct stat mine;
  if (::fstat(fd_, &mine) == 0) {
    LiveFiles& live = live_files();
    const std::lock_guard<std::mutex> guard(live.mutex);
    live.files.erase({mine.st_dev, mine.st_ino});
  }
  ::close(fd_);
}

Result<void> StagingFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> StagingFile::finish() {
  // Closing any descriptor of the file makes the file system report what it
  // could not write; closing a duplicate keeps the file open and locked.
  const int duplicate = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return Error::io_errno(errno);
  if (::close(duplicate) != 0 && errno != EINTR) return Error::io_errno(errno);
  return {};
}

Result<void> StagingFile::rename_to(const std::filesystem::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return Error::io_errno(errno);
  path_.clear();
  return {};
}

}  // namespace zel_model_downloader
