#pragma once
// A read-only, shared mapping of a whole model file.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "common/result.h"
#include "zel.h"

namespace zel {

class FileMapping {
 public:
  FileMapping() noexcept = default;
  FileMapping(FileMapping&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)),
        mapped_length_(std::exchange(other.mapped_length_, 0)),
        length_(std::exchange(other.length_, 0)) {}
  FileMapping& operator=(FileMapping&& other) noexcept {
    if (this != &other) {
      unmap();
      base_ = std::exchange(other.base_, nullptr);
      mapped_length_ = std::exchange(other.mapped_length_, 0);
      length_ = std::exchange(other.length_, 0);
    }
    return *this;
  }
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping() { unmap(); }

  // The file's bytes (empty for an empty file, whose mapping is one byte long).
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
    return {static_cast<const std::uint8_t*>(base_), length_};
  }

  // Maps the file at `path` (already checked to be valid UTF-8). The descriptor is closed
  // before returning whatever happens. Failures give ZelErrorCode_FileSystem; the system
  // error itself is dropped.
  static common::Result<FileMapping, ZelErrorCode> open(const char* path) noexcept;

 private:
  FileMapping(void* base, std::size_t mapped_length, std::size_t length) noexcept
      : base_(base), mapped_length_(mapped_length), length_(length) {}
  void unmap() noexcept;

  void* base_ = nullptr;
  std::size_t mapped_length_ = 0;
  std::size_t length_ = 0;
};

}  // namespace zel
