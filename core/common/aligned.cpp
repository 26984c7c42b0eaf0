#include "common/aligned.h"

#include <cstdlib>
#include <cstring>

namespace common {

AlignedBlock AlignedBlock::zeroed(std::size_t bytes) noexcept {
  AlignedBlock block;
  if (bytes == 0) return block;
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  if (rounded < bytes) return block;
  void* p = std::aligned_alloc(kAlignment, rounded);
  if (p == nullptr) return block;
  std::memset(p, 0, rounded);
  block.data_ = static_cast<std::byte*>(p);
  block.size_ = bytes;
  return block;
}

void AlignedBlock::release() noexcept {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace common
