#include "capi/file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

namespace zel {
namespace {

// Closes the descriptor on every path once the mapping exists or has failed; the mapping
// lives on without it.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

common::Result<FileMapping, ZelErrorCode> FileMapping::open(const char* path) noexcept {
  // O_NONBLOCK: opening a FIFO must not stall the caller waiting for a writer; it then
  // fails to map like any other file that is not a regular file.
  const Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return ZelErrorCode{ZelErrorCode_FileSystem};

  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return ZelErrorCode{ZelErrorCode_FileSystem};
  if (info.st_size < 0) return ZelErrorCode{ZelErrorCode_FileSystem};
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  if (size > static_cast<std::uintmax_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    return ZelErrorCode{ZelErrorCode_FileSystem};
  }
  const auto length = static_cast<std::size_t>(size);

  // An empty file is mapped with one byte and presented with length 0, so the container
  // check refuses it as an invalid model rather than as a file-system failure.
  const std::size_t mapped_length = length == 0 ? 1 : length;
  void* base = ::mmap(nullptr, mapped_length, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) return ZelErrorCode{ZelErrorCode_FileSystem};
  return FileMapping(base, mapped_length, length);
}

void FileMapping::unmap() noexcept {
  if (base_ != nullptr) ::munmap(base_, mapped_length_);
  base_ = nullptr;
  mapped_length_ = 0;
  length_ = 0;
}

}  // namespace zel
