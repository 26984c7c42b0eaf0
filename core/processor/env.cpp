/*
 * Reads environment variables through telemetry and narrows the result to an optional, so unset,
 * badly encoded and unparsable values all reach the caller as plain absence.
 */
#include "processor/env.h"

#include "telemetry/env.h"

namespace processor {

std::optional<std::string> env_utf8(const char* name) {
  auto value = telemetry::read_env(name);
  if (value && !telemetry::is_valid_utf8(*value)) return std::nullopt;  // as if unset
  return value;
}

std::optional<float> parse_f32(std::string_view text) { return telemetry::parse_f32(text); }

std::optional<float> env_f32(const char* name) {
  const auto text = env_utf8(name);
  if (!text) return std::nullopt;
  return parse_f32(*text);
}

}  // namespace processor
