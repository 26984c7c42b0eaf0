#pragma once
// Stopping the process on a broken internal invariant.
//
// Inside the core library a broken invariant is not an error to return: the
// process writes a fixed message to stderr and aborts. Every message is a
// literal at its call site so that death tests can match it verbatim.
//
// The texts are kept word for word for compatibility, odd wording included
// ("Ringbuf should be large enough!", "attempt to divide by zero", "mid > len"):
// tools and people that read a stopped process's stderr match them. Never
// reword one; a comment elsewhere that quotes a text only names the condition.

namespace common {

[[noreturn]] void stop(const char* message) noexcept;

}  // namespace common
