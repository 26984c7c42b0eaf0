#pragma once
// Reading settings from the environment, and the parsers of their values.
//
// Every parser is strict: a value that is not exactly in the accepted syntax
// counts as unset, and the caller falls back to its default. A value that is
// not valid UTF-8 counts as unset wherever text is read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// The raw bytes of an environment variable, nullopt when it is unset.
[[nodiscard]] std::optional<std::string> read_env(const char* name);

// `value` when it is valid UTF-8; nullopt (as if unset) otherwise.
[[nodiscard]] std::optional<std::string> if_utf8(std::optional<std::string> value);

// The variable's value when it is set and valid UTF-8.
[[nodiscard]] std::optional<std::string> env_utf8(const char* name);

// The variable parsed by parse_f32; absent when unset, not UTF-8 or unparsable.
[[nodiscard]] std::optional<float> env_f32(const char* name);

// A 32-bit float in decimal or exponent notation: optional sign, digits with
// an optional point ("1.", ".5"), optional exponent; "inf", "infinity" and
// "nan" in any case. No surrounding spaces, no hexadecimal. Values beyond the
// float range round to infinity or zero.
[[nodiscard]] std::optional<float> parse_f32(std::string_view text);

// An unsigned decimal 64-bit integer: digits only, one optional leading '+',
// no overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace common
