#pragma once
// The per-object borrow flag: 0 free, n > 0 shared borrows, -1 one exclusive borrow. It is
// read and changed only with the GIL held, so a method that releases the GIL keeps its borrow
// and re-takes the GIL before dropping it (the guards below are made before, and destroyed
// after, any GilReleased in the same call). A call that cannot borrow raises
// RuntimeError instead of waiting.

#include <stdexcept>

namespace zel_sdk {

class BorrowFlag {
 public:
  BorrowFlag() = default;
  // A moved or copied object starts free.
  BorrowFlag(const BorrowFlag&) noexcept {}
  BorrowFlag& operator=(const BorrowFlag&) noexcept { return *this; }

 private:
  friend class SharedBorrow;
  friend class ExclusiveBorrow;
  int state_ = 0;
};

class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(flag) {
    if (flag_.state_ < 0) throw std::runtime_error("Already mutably borrowed");
    ++flag_.state_;
  }
  ~SharedBorrow() { --flag_.state_; }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
    if (flag_.state_ != 0) throw std::runtime_error("Already borrowed");
    flag_.state_ = -1;
  }
  ~ExclusiveBorrow() { flag_.state_ = 0; }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

}  // namespace zel_sdk
