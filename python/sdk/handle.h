#pragma once
// An owned C handle: destroyed exactly once, by its destroy function, when the owner goes.

#include <utility>

namespace sdk {

template <class H, void (*Destroy)(H*)>
class Handle {
 public:
  Handle() = default;
  explicit Handle(H* handle) noexcept : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  [[nodiscard]] H* get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }

  void reset() noexcept {
    if (handle_ != nullptr) Destroy(std::exchange(handle_, nullptr));
  }

 private:
  H* handle_ = nullptr;
};

}  // namespace sdk
