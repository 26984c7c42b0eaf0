#include "downloader/staging.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/utf8.h"

namespace zel_model_downloader {
namespace {

std::atomic<std::uint64_t> g_counter{0};

}  // namespace

std::size_t max_name_bytes(const std::filesystem::path& dir) {
  const long limit = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : std::size_t{NAME_MAX};
}

std::filesystem::path staging_path(const std::filesystem::path& target) {
  const std::filesystem::path name = target.filename();
  std::string text =
      (name.empty() || name == "." || name == "..") ? std::string() : common::utf8_lossy(name.native());
  const std::uint64_t n = g_counter.fetch_add(1, std::memory_order_relaxed);
  std::string suffix = ".";
  suffix += std::to_string(static_cast<long long>(::getpid()));
  suffix += '.';
  suffix += std::to_string(n);
  suffix += ".download";
  const std::filesystem::path dir = target.parent_path();
  const std::size_t limit = max_name_bytes(dir);
  if (text.size() + suffix.size() > limit) {
    // Only the file name part gives way; `text` is valid UTF-8, so stepping
    // back over continuation bytes lands on a character boundary.
    std::size_t keep = limit > suffix.size() ? limit - suffix.size() : 0;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0u) == 0x80u) --keep;
    text.resize(keep);
  }
  return dir / (text + suffix);
}

Result<StagingFile> StagingFile::create(const std::filesystem::path& target) {
  int error = EEXIST;
  for (int attempt = 0; attempt < kCreateAttempts && error == EEXIST; ++attempt) {
    std::filesystem::path path = staging_path(target);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return StagingFile(fd, std::move(path));
    error = errno;
  }
  return Error::io_errno(error);
}

StagingFile::StagingFile(StagingFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.path_.clear();
}

StagingFile::~StagingFile() {
  if (fd_ >= 0) ::close(fd_);
  // Failures are ignored: there is nothing more to do about them.
  if (!path_.empty()) ::unlink(path_.c_str());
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

Result<void> StagingFile::close() {
  const int fd = fd_;
  fd_ = -1;
  // The descriptor is gone whatever close() reports; an error means the data
  // may not have been written.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return Error::io_errno(errno);
  return {};
}

Result<void> StagingFile::rename_to(const std::filesystem::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return Error::io_errno(errno);
  path_.clear();
  return {};
}

}  // namespace zel_model_downloader
