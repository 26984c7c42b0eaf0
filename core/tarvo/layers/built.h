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
#include <string>
#include <type_traits>
#include <utility>

#include "common/result.h"

namespace tarvo {

struct BuildError {
  explicit BuildError(std::string text) : message(std::move(text)) {}
  // A reason from a layer's own list of refusals (an enum with a `describe` text): a layer's
  // `create` returns the reason and its result holds the error.
  template <typename Reason>
  requires std::is_enum_v<Reason> && requires(Reason r) {
    { describe(r) } -> std::convertible_to<const char*>;
  }
  explicit BuildError(Reason reason) : message(describe(reason)) {}

  std::string message;
};

template <typename T>
using Built = common::Result<T, BuildError>;

// printf-style refusal text.
template <typename... Args>
[[nodiscard]] BuildError build_error(const char* format, Args... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return BuildError{text};
}
[[nodiscard]] inline BuildError build_error(const char* text) { return BuildError{text}; }

}  // namespace tarvo
