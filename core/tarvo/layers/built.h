#pragma once
// What building a layer, a block or a network from a configuration and its weights gives: the
// built thing, or the reason it was refused.
//
// A model file may hold settings that contradict its weights, or weights that contradict each
// other. Every `create` checks what its forward pass relies on and refuses such a model with a
// `BuildError` naming the first defect, so that nothing a file contains can stop the process on
// the audio thread. Building happens once, at load time: the texts may allocate.
//
//   Built<Conv2d> conv = Conv2d::create(config, weight, &bias);
//   if (!conv) return conv.error();         // the reason travels up unchanged
//   layers.conv = std::move(conv).value();

#include <concepts>
#include <cstdio>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tarvo {

struct BuildError {
  std::string message;
};

template <typename T>
class [[nodiscard]] Built {
 public:
  Built(T value) : value_(std::move(value)) {}           // NOLINT(google-explicit-constructor)
  Built(BuildError error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  // A reason from a layer's own list of refusals (an enum with a `describe` text).
  template <typename Reason>
  requires std::is_enum_v<Reason> && requires(Reason r) {
    { describe(r) } -> std::convertible_to<const char*>;
  }
  Built(Reason reason) : error_{describe(reason)} {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  [[nodiscard]] T& value() & { return *value_; }
  [[nodiscard]] T&& value() && { return std::move(*value_); }
  [[nodiscard]] const T& value() const& { return *value_; }
  [[nodiscard]] T& operator*() & { return *value_; }
  [[nodiscard]] T&& operator*() && { return std::move(*value_); }
  [[nodiscard]] const T& operator*() const& { return *value_; }
  [[nodiscard]] T* operator->() { return &*value_; }
  [[nodiscard]] const T* operator->() const { return &*value_; }
  [[nodiscard]] const BuildError& error() const noexcept { return error_; }

 private:
  std::optional<T> value_;
  BuildError error_;
};

// printf-style refusal text.
template <typename... Args>
[[nodiscard]] BuildError build_error(const char* format, Args... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return BuildError{text};
}
[[nodiscard]] inline BuildError build_error(const char* text) { return BuildError{text}; }

}  // namespace tarvo
