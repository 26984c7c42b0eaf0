/*
 * Builds, tags and releases the storage behind a tensor. Each factory records a kind plus one
 * untyped pointer, and the release switch uses that kind to cast the pointer back, so the two must
 * always be set together.
 */
#include "tarvo/tensor/tensor_storage.h"

#include <cstdlib>

#include "common/stop.h"
#include "tarvo/arena/heap_arena.h"
#include "tarvo/arena/stack_arena.h"

namespace tarvo {

TensorStorage TensorStorage::owned(float* buffer, std::size_t capacity) noexcept {
  TensorStorage s;
  s.kind_ = Kind::Owned;
  s.capacity_ = capacity;
  s.target_ = buffer;
  return s;
}

TensorStorage TensorStorage::stack_slot(StackArena& arena, std::uint8_t slot) noexcept {
  TensorStorage s;
  s.kind_ = Kind::StackSlot;
  s.slot_ = slot;
  s.target_ = &arena;
  return s;
}

TensorStorage TensorStorage::heap_block(HeapArena& arena, std::uint8_t slot) noexcept {
  TensorStorage s;
  s.kind_ = Kind::HeapBlock;
  s.slot_ = slot;
  s.target_ = &arena;
  return s;
}

float* TensorStorage::allocate_owned_buffer(std::size_t n) {
  // Returning early keeps a null result from calloc for zero elements from being taken as an
  // allocation failure; free accepts the null later.
  if (n == 0) return nullptr;
  void* p = std::calloc(n, sizeof(float));
  if (p == nullptr) common::stop("memory allocation failed");
  return static_cast<float*>(p);
}

void TensorStorage::release_held() noexcept {
  switch (kind_) {
    case Kind::Owned:
      std::free(target_);
      break;
    case Kind::StackSlot:
      stack_arena::drop_impl(*static_cast<StackArena*>(target_), slot_);
      break;
    case Kind::HeapBlock:
      heap_arena::drop_impl(*static_cast<HeapArena*>(target_), slot_);
      break;
    case Kind::Borrowed:
      break;
  }
  // Back to the empty state, so a second release finds Borrowed and does nothing.
  kind_ = Kind::Borrowed;
  slot_ = 0;
  capacity_ = 0;
  target_ = nullptr;
}

}  // namespace tarvo
