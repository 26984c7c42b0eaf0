#pragma once
// Trial mode of a network's arenas.
//
// The working-memory sizes of a network come from its model file, so the file decides whether
// they suffice. A runner is therefore tried once when it is built, outside the audio path: one
// run with its arenas in trial mode, where an arena that is exhausted (or out of slots) records
// the message it would stop with and throws ArenaExhausted instead of stopping the process. The
// trial catches it and refuses the model; everything between the arena and the trial releases
// what it holds as the exception passes. Outside a trial an exhausted arena stops the process as
// before: after a successful trial it cannot happen, since memory use depends on the shapes
// alone, never on the values.

#include <array>
#include <exception>

namespace tarvo {

// What an exhausted arena throws during a trial.
class ArenaExhausted final : public std::exception {
 public:
  [[nodiscard]] const char* what() const noexcept override { return "arena exhausted during a trial"; }
};

class ArenaTrial {
 public:
  // Records the message (the first one is kept) and throws ArenaExhausted.
  [[noreturn]] void exhausted(const char* message);

  [[nodiscard]] bool failed() const noexcept { return failed_; }
  [[nodiscard]] const char* message() const noexcept { return message_.data(); }

 private:
  std::array<char, 160> message_{};
  bool failed_ = false;
};

// How an exhausted arena's request ends: ArenaExhausted during a trial (`trial` not null), else
// the process stops with `message`.
[[noreturn]] void exhausted(ArenaTrial* trial, const char* message);

}  // namespace tarvo
