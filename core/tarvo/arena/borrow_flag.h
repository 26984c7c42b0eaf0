#pragma once
// Single-thread guard of one arena: a nested or overlapping use stops the process.
// It is not a lock; an arena belongs to one network, run by one thread at a time.

#include <cstdint>

#include "common/stop.h"

namespace tarvo::arena {

class BorrowGuard {
 public:
  explicit BorrowGuard(std::intptr_t& flag) : flag_(flag) {
    if (flag_ != 0) common::stop("already borrowed");
    flag_ = -1;
  }
  ~BorrowGuard() { flag_ = 0; }
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;

 private:
  std::intptr_t& flag_;
};

// Rounds a byte count or offset up to the next multiple of 64.
[[nodiscard]] constexpr std::uint64_t align64(std::uint64_t x) { return (x + 63) & ~std::uint64_t{63}; }

}  // namespace tarvo::arena
