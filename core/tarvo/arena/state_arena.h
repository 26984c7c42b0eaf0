#pragma once
// Memory for recurrent states that live as long as the network: taken once, never released.

#include <cstddef>
#include <cstdint>

namespace tarvo {

class ArenaTrial;

class StateArena {
 public:
  // `base` must be 64-byte aligned and hold `capacity` bytes for the arena's lifetime.
  StateArena(std::byte* base, std::size_t capacity) noexcept : base_(base), capacity_(capacity) {}
  StateArena(const StateArena&) = delete;
  StateArena& operator=(const StateArena&) = delete;

  // 64-byte-aligned address of n zeroed f32. Stops the process when the region would overflow;
  // during a trial (ArenaTrial) it throws ArenaExhausted instead, leaving the arena as it was.
  float* alloc_zeroed(std::size_t n);

  // The trial that exhaustion is reported to, or null (then it stops the process).
  void set_trial(ArenaTrial* trial) noexcept { trial_ = trial; }

  [[nodiscard]] std::byte* base() const { return base_; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] std::size_t used() const { return used_; }

 private:
  std::byte* base_;
  std::size_t capacity_;
  std::intptr_t borrow_ = 0;
  std::size_t used_ = 0;
  ArenaTrial* trial_ = nullptr;
};

}  // namespace tarvo
