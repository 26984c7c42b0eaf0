#pragma once
// Result<T, E>: what an operation that builds or refuses gives back: the value, or the
// component's own error saying why not. Every component answers "build this or say why not" in
// this one shape and keeps its own error type and texts (a tarvo BuildError, a container
// error::Error, a ProcessorError, a downloader Error, ...).
//
//   common::Result<Conv2d, BuildError> conv = Conv2d::create(config, weight, &bias);
//   if (!conv) return conv.error();        // the reason travels up unchanged
//   layers.conv = std::move(conv).value();
//
// Result<void, E> is the same for an operation that gives nothing back on success.
//
// A result converts implicitly from a value and from an error, and from anything that builds an
// error but no value (a component's reason enum that its error type takes, say). Reading the
// alternative a result does not hold is a programming error and stops the process.

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/stop.h"

namespace common {

template <typename T, typename E>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, std::remove_cv_t<E>>,
                "a value and an error of one type");

 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  // `return nullptr;` from a builder reads as a refusal but would be a null value held as success:
  // a refusal says why.
  Result(std::nullptr_t) = delete;
  // Anything that builds an error and no value: a reason the error type takes, say.
  template <typename U>
  requires(!std::is_same_v<std::remove_cvref_t<U>, E> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
           std::is_constructible_v<E, U&&> && !std::is_constructible_v<T, U&&>) Result(U&& reason)
      : state_(std::in_place_index<1>, E(std::forward<U>(reason))) {}  // NOLINT

  [[nodiscard]] bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  [[nodiscard]] T& value() & { return *held<0>(); }
  [[nodiscard]] const T& value() const& { return *held<0>(); }
  [[nodiscard]] T&& value() && { return std::move(*held<0>()); }
  [[nodiscard]] E& error() & { return *held<1>(); }
  [[nodiscard]] const E& error() const& { return *held<1>(); }
  [[nodiscard]] E&& error() && { return std::move(*held<1>()); }

  [[nodiscard]] T& operator*() & { return value(); }
  [[nodiscard]] const T& operator*() const& { return value(); }
  [[nodiscard]] T&& operator*() && { return std::move(*this).value(); }
  [[nodiscard]] T* operator->() { return &value(); }
  [[nodiscard]] const T* operator->() const { return &value(); }

 private:
  template <std::size_t I>
  auto* held() const {
    auto* p = std::get_if<I>(const_cast<std::variant<T, E>*>(&state_));
    if (p == nullptr)
      stop(I == 0 ? "Result holds an error, not a value" : "Result holds a value, not an error");
    return p;
  }

  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() noexcept = default;                                  // success
  Result(E error) : error_(std::in_place, std::move(error)) {}  // NOLINT: implicit by design
  template <typename U>
  requires(!std::is_same_v<std::remove_cvref_t<U>, E> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
           std::is_constructible_v<E, U&&>) Result(U&& reason)
      : error_(std::in_place, std::forward<U>(reason)) {}  // NOLINT

  [[nodiscard]] bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  [[nodiscard]] E& error() & { return *held(); }
  [[nodiscard]] const E& error() const& { return *held(); }
  [[nodiscard]] E&& error() && { return std::move(*held()); }

 private:
  E* held() const {
    if (!error_) stop("Result holds a value, not an error");
    return const_cast<E*>(&*error_);
  }

  std::optional<E> error_;
};

}  // namespace common
