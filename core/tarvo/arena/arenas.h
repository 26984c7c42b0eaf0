#pragma once
// The working memory of one network: one zeroed, 64-byte-aligned block cut into a state region,
// a stack region and a heap region, in that order, each starting on a 64-byte boundary.
//
//   Arenas arenas(state_bytes, stack_bytes, heap_bytes);   // the model's MemoryRequirements
//   auto tmp = TensorMut::temporary_uninit(arenas, {4, 96});  // StackArena slot, released on drop
//   auto out = TensorMut::heap_uninit(arenas, {1, 64, 4, 96}); // HeapArena block, released on drop
//
// The block is allocated and zeroed once, here; nothing else in the engine asks the system for
// memory on the audio path. An `Arenas` is neither copyable nor movable: tensors taken from it
// point at its arenas, and it must outlive them.

#include <cstddef>
#include <memory>
#include <optional>

#include "common/aligned.h"
#include "tarvo/arena/arena_trial.h"
#include "tarvo/arena/heap_arena.h"
#include "tarvo/arena/stack_arena.h"
#include "tarvo/arena/state_arena.h"

namespace tarvo {

class Arenas {
 public:
  // Block of align64(state_bytes) + align64(stack_bytes) + heap_bytes bytes (1 byte when all are
  // 0). A size the platform cannot allocate stops the process.
  Arenas(std::size_t state_bytes, std::size_t stack_bytes, std::size_t heap_bytes);
  // The same over a block already allocated (AlignedBlock::zeroed) of at least that many bytes,
  // for owners that refuse a size the platform cannot allocate instead of stopping.
  Arenas(common::AlignedBlock block, std::size_t state_bytes, std::size_t stack_bytes,
         std::size_t heap_bytes);
  Arenas(const Arenas&) = delete;
  Arenas& operator=(const Arenas&) = delete;
  Arenas(Arenas&&) = delete;
  Arenas& operator=(Arenas&&) = delete;
  ~Arenas() = default;

  StackArena& stack() { return stack_; }
  HeapArena& heap() { return heap_; }
  StateArena& state() { return state_; }
  [[nodiscard]] const StackArena& stack() const { return stack_; }
  [[nodiscard]] const HeapArena& heap() const { return heap_; }
  [[nodiscard]] const StateArena& state() const { return state_; }

  [[nodiscard]] std::byte* block_data() const { return block_.data(); }
  [[nodiscard]] std::size_t block_size() const { return block_.size(); }

  // Trial mode (tarvo/arena/arena_trial.h): from begin_trial() to end_trial() an exhausted arena
  // throws ArenaExhausted instead of stopping the process. end_trial() tells whether any was
  // exhausted; the trial's message says how. Only around code that lets exceptions pass (a
  // runner's run(), never its noexcept process()), never on the audio path.
  void begin_trial();
  [[nodiscard]] bool end_trial() noexcept;
  // The last trial, whether or not it still runs; null before the first.
  [[nodiscard]] const ArenaTrial* trial() const noexcept { return trial_.get(); }
  // The trial running now, or null.
  [[nodiscard]] ArenaTrial* active_trial() noexcept { return trying_ ? trial_.get() : nullptr; }

 private:
  // Declared first so that it is released last.
  common::AlignedBlock block_;
  std::unique_ptr<ArenaTrial> trial_;
  bool trying_ = false;
  StackArena stack_;
  HeapArena heap_;
  StateArena state_;
};

}  // namespace tarvo
