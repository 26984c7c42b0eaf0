#pragma once
// Stopping the process on a broken internal invariant.
//
// Inside the core library a broken invariant is not an error to return: the
// process writes a fixed message to stderr and aborts. Every message is a
// literal at its call site so that death tests can match it verbatim.

namespace common {

[[noreturn]] void stop(const char* message) noexcept;

}  // namespace common
