#include "sdk/thread_count.h"

#include <algorithm>
#include <limits>

namespace sdk {

std::optional<std::uint64_t> parse_thread_count(const char* text) noexcept {
  if (text == nullptr) return std::nullopt;
  const char* p = text;
  if (*p == '+') ++p;
  if (*p == '\0') return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(*p - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::size_t runtime_worker_count(const char* env_value) noexcept {
  const auto value = parse_thread_count(env_value);
  if (!value || *value == 0) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*value, kMaxThreads));
}

std::size_t processing_thread_count(const char* env_value, long online) noexcept {
  auto value = parse_thread_count(env_value);
  if (!value || *value == 0) value = online > 0 ? static_cast<std::uint64_t>(online) : 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*value, kMaxThreads));
}

}  // namespace sdk
