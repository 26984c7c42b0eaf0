#pragma once
// Environment switches and overrides of the pipeline. They are read at the
// moments the pipeline documents (creation for the switches, every
// initialisation for the mixer overrides), never on the audio path. The
// reading and parsing rules are telemetry's, shared by every ZEL_ variable.

#include <optional>
#include <string>
#include <string_view>

namespace processor {

// The variable's value when it is set and valid UTF-8.
[[nodiscard]] std::optional<std::string> env_utf8(const char* name);

// A 32-bit float in decimal or exponent notation with an optional sign, or the
// spellings inf, infinity and nan (any case); no surrounding spaces, no hex.
[[nodiscard]] std::optional<float> parse_f32(std::string_view text);

// The variable parsed by parse_f32; absent when unset, not UTF-8 or unparsable.
[[nodiscard]] std::optional<float> env_f32(const char* name);

}  // namespace processor
