#include "downloader/staging.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "downloader/utf8.h"

namespace zel_model_downloader {
namespace {

std::atomic<std::uint64_t> g_counter{0};

}  // namespace

std::filesystem::path staging_path(const std::filesystem::path& target) {
  const std::filesystem::path name = target.filename();
  const std::string text =
      (name.empty() || name == "." || name == "..") ? std::string() : utf8_lossy(name.native());
  const std::uint64_t n = g_counter.fetch_add(1, std::memory_order_relaxed);
  return target.parent_path() / (text + "." + std::to_string(static_cast<long long>(::getpid())) + "." +
                                 std::to_string(n) + ".download");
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

std::optional<Error> StagingFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<Error> StagingFile::close() {
  const int fd = fd_;
  fd_ = -1;
  // The descriptor is gone whatever close() reports; an error means the data
  // may not have been written.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return Error::io_errno(errno);
  return std::nullopt;
}

int StagingFile::rename_to(const std::filesystem::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
  path_.clear();
  return 0;
}

}  // namespace zel_model_downloader
