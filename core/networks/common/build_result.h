#pragma once
// Result of building a network from a model record.
//
// A model file may hold settings that contradict its weights, or weights that contradict each
// other. The network constructors check everything the forward pass relies on and refuse such a
// model with a `BuildError` naming the first defect, so that nothing a file contains can stop the
// process on the audio thread.

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace tarvo {

struct BuildError {
  std::string message;
};

template <typename T>
class [[nodiscard]] BuildResult {
 public:
  BuildResult(T value) : value_(std::move(value)) {}           // NOLINT(google-explicit-constructor)
  BuildResult(BuildError error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  [[nodiscard]] T& value() & { return *value_; }
  [[nodiscard]] T&& value() && { return std::move(*value_); }
  [[nodiscard]] const T& value() const& { return *value_; }
  [[nodiscard]] const BuildError& error() const noexcept { return error_; }

 private:
  std::optional<T> value_;
  BuildError error_;
};

// printf-style refusal text (construction only, never on the audio path).
template <typename... Args>
[[nodiscard]] BuildError build_error(const char* format, Args... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return BuildError{text};
}
[[nodiscard]] inline BuildError build_error(const char* text) { return BuildError{text}; }

}  // namespace tarvo
