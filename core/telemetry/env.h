#pragma once
// Reading telemetry settings from the environment.
//
// Every reader is strict: a value that is not exactly in the accepted syntax
// counts as unset, and the caller falls back to its default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telemetry {

// The raw bytes of an environment variable, nullopt when it is unset.
std::optional<std::string> read_env(const char* name);

// A 32-bit float in decimal or exponent notation: optional sign, digits with
// an optional point ("1.", ".5"), optional exponent; "inf", "infinity" and
// "nan" in any case. No surrounding spaces, no hexadecimal. Values beyond the
// float range round to infinity or zero.
std::optional<float> parse_f32(std::string_view text);

// An unsigned decimal 64-bit integer: digits only, one optional leading '+',
// no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, replacing every invalid sequence (its maximal valid prefix,
// or a single bad byte) by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace telemetry
