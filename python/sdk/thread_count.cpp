/*
 * Turns the text of an environment variable into a thread count; both functions share one parser,
 * treat 0 like an invalid value and cap the result.
 */
#include "sdk/thread_count.h"

#include <algorithm>
#include <cstdint>

#include "common/env.h"

namespace sdk {
namespace {

std::optional<std::uint64_t> parsed(std::optional<std::string_view> value) noexcept {
  if (!value) return std::nullopt;
  return common::parse_u64(*value);
}

}  // namespace

std::size_t runtime_worker_count(std::optional<std::string_view> value) noexcept {
  const auto count = parsed(value);
  if (!count || *count == 0) return 1;
  // The cap is applied in 64 bits, before the cast, so a huge value cannot wrap where size_t is
  // narrower.
  return static_cast<std::size_t>(std::min<std::uint64_t>(*count, kMaxThreads));
}

std::size_t processing_thread_count(std::optional<std::string_view> value, long online) noexcept {
  auto count = parsed(value);
  // The sign is tested before the cast: -1 cast directly would become a huge count and end up as
  // 65535 threads instead of 1.
  if (!count || *count == 0) count = online > 0 ? static_cast<std::uint64_t>(online) : 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*count, kMaxThreads));
}

}  // namespace sdk
