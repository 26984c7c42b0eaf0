#pragma once
// Thread counts from the environment: ZEL_NUM_RUNTIME_THREADS (the asynchronous runtime's workers)
// and ZEL_NUM_THREADS (the processing pool). A value is an unsigned 64-bit decimal: at most one
// leading '+', then one or more digits and nothing else. Both counts are capped, so that no value
// makes the module try to start more threads than any machine can run.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace sdk {

inline constexpr std::size_t kMaxThreads = 65535;

// The value of `text` (null: unset), or nothing when it is not a valid count.
[[nodiscard]] std::optional<std::uint64_t> parse_thread_count(const char* text) noexcept;

// Workers of the asynchronous runtime: the parsed value; 1 when unset, invalid or 0; at most
// kMaxThreads.
[[nodiscard]] std::size_t runtime_worker_count(const char* env_value) noexcept;

// Threads of the processing pool: the parsed value; when unset, invalid or 0 the number of online
// processors `online` (1 when that is 0 or negative, a failed query); at most kMaxThreads.
[[nodiscard]] std::size_t processing_thread_count(const char* env_value, long online) noexcept;

}  // namespace sdk
