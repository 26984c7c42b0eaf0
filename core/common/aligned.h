#pragma once
// 64-byte aligned, zero-filled memory blocks.

#include <cstddef>
#include <cstdint>
#include <utility>

namespace common {

inline constexpr std::size_t kAlignment = 64;

// Owns one zeroed block aligned to kAlignment. Move-only. An empty block has
// data() == nullptr. Allocation failure is reported by an empty result, never
// by throwing, so that fallible constructors can refuse a model instead.
class AlignedBlock {
 public:
  AlignedBlock() noexcept = default;
  static AlignedBlock zeroed(std::size_t bytes) noexcept;

  AlignedBlock(AlignedBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  AlignedBlock& operator=(AlignedBlock&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  AlignedBlock(const AlignedBlock&) = delete;
  AlignedBlock& operator=(const AlignedBlock&) = delete;
  ~AlignedBlock() { release(); }

  [[nodiscard]] std::byte* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool allocated() const noexcept { return data_ != nullptr; }

 private:
  void release() noexcept;
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

[[nodiscard]] inline bool is_aligned(const void* p, std::size_t alignment = kAlignment) noexcept {
  return reinterpret_cast<std::uintptr_t>(p) % alignment == 0;
}

}  // namespace common
