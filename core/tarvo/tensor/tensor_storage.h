#pragma once
// Who provides a tensor's memory and how it is released when the tensor is dropped.
//
//   Owned      an engine heap buffer (capacity in elements): freed
//   StackSlot  a StackArena slot: `stack_arena::drop_impl` releases it
//   HeapBlock  a HeapArena block: `heap_arena::drop_impl` frees it
//   Borrowed   someone else's memory (model weights, views, recurrent states): nothing
//
// Move-only; a moved-from storage is Borrowed and releases nothing.

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tarvo {

class StackArena;
class HeapArena;

class TensorStorage {
 public:
  enum class Kind : std::uint8_t { Owned, StackSlot, HeapBlock, Borrowed };

  TensorStorage() noexcept = default;  // Borrowed
  // Takes over a buffer from `allocate_owned_buffer` (null for capacity 0).
  static TensorStorage owned(float* buffer, std::size_t capacity) noexcept;
  static TensorStorage stack_slot(StackArena& arena, std::uint8_t slot) noexcept;
  static TensorStorage heap_block(HeapArena& arena, std::uint8_t slot) noexcept;
  static TensorStorage borrowed() noexcept { return {}; }

  // Moves and drops are inline: a network hop moves tensors between layers many times, and most
  // of them are borrowed views that release nothing.
  TensorStorage(TensorStorage&& other) noexcept
      : kind_(std::exchange(other.kind_, Kind::Borrowed)),
        slot_(std::exchange(other.slot_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        target_(std::exchange(other.target_, nullptr)) {}
  TensorStorage& operator=(TensorStorage&& other) noexcept {
    if (this != &other) {
      release();
      kind_ = std::exchange(other.kind_, Kind::Borrowed);
      slot_ = std::exchange(other.slot_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      target_ = std::exchange(other.target_, nullptr);
    }
    return *this;
  }
  TensorStorage(const TensorStorage&) = delete;
  TensorStorage& operator=(const TensorStorage&) = delete;
  ~TensorStorage() { release(); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // Slot index for StackSlot and HeapBlock, 0 otherwise.
  [[nodiscard]] std::uint8_t slot() const noexcept { return slot_; }
  // Capacity in elements for Owned, 0 otherwise.
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

  // Zero-filled buffer of n f32 for `owned` (null for n = 0); allocation failure stops the process.
  static float* allocate_owned_buffer(std::size_t n);

 private:
  // A Borrowed storage (also every moved-from one) holds nothing and has all fields zero.
  void release() noexcept {
    if (kind_ != Kind::Borrowed) release_held();
  }
  void release_held() noexcept;

  Kind kind_ = Kind::Borrowed;
  std::uint8_t slot_ = 0;
  std::size_t capacity_ = 0;
  void* target_ = nullptr;  // the buffer (Owned) or the arena (StackSlot, HeapBlock)
};

}  // namespace tarvo
