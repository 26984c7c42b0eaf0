#pragma once
// Thread counts from the environment: ZEL_NUM_RUNTIME_THREADS (the asynchronous runtime's workers)
// and ZEL_NUM_THREADS (the processing pool). A value is the library's unsigned 64-bit decimal
// (common::parse_u64). Both counts are capped, so that no value makes the module try to start more
// threads than any machine can run.

#include <cstddef>
#include <optional>
#include <string_view>

namespace sdk {

inline constexpr std::size_t kMaxThreads = 65535;

// Workers of the asynchronous runtime from the variable's value (nullopt: unset): the parsed
// value; 1 when unset, invalid or 0; at most kMaxThreads.
[[nodiscard]] std::size_t runtime_worker_count(std::optional<std::string_view> value) noexcept;

// Threads of the processing pool: the parsed value; when unset, invalid or 0 the number of online
// processors `online` (1 when that is 0 or negative, a failed query); at most kMaxThreads.
[[nodiscard]] std::size_t processing_thread_count(std::optional<std::string_view> value,
                                                  long online) noexcept;

}  // namespace sdk
