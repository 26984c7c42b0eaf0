#pragma once
// Result<T>: a value or a container error, the return type of the reader.

#include <type_traits>
#include <utility>
#include <variant>

#include "common/stop.h"
#include "zelmodel/error.h"

namespace zelmodel {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}         // NOLINT: implicit by design
  Result(error::Error err) : state_(std::in_place_index<1>, std::move(err)) {}  // NOLINT

  [[nodiscard]] bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Reading the alternative a result does not hold is a programming error.
  [[nodiscard]] T& value() & { return *checked<0>("Result holds an error, not a value"); }
  [[nodiscard]] const T& value() const& { return *checked<0>("Result holds an error, not a value"); }
  [[nodiscard]] T&& value() && { return std::move(*checked<0>("Result holds an error, not a value")); }
  [[nodiscard]] const error::Error& error() const& {
    return *checked<1>("Result holds a value, not an error");
  }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  template <std::size_t I>
  auto* checked(const char* message) const {
    auto* p = std::get_if<I>(const_cast<std::variant<T, error::Error>*>(&state_));
    if (p == nullptr) common::stop(message);
    return p;
  }

  std::variant<T, error::Error> state_;
};

}  // namespace zelmodel
