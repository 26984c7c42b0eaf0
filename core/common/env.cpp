/*
 * Fetches environment variables and turns text into numbers, with nullopt standing for unset and
 * unusable alike. A float setting passes from getenv through the UTF-8 check to the float parser,
 * which strips the sign, matches the special words and lets from_chars convert only text that the
 * syntax check has passed. The integer parser takes text from its caller and does not touch the
 * environment.
 */
#include "common/env.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "common/ascii.h"
#include "common/utf8.h"

namespace common {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal exponent of the leading non-zero digit of a validated decimal
// number (saturated far outside the float range); nullopt when every digit is 0.
std::optional<long> leading_decimal_exponent(std::string_view t) {
  constexpr long kCap = 1'000'000;
  std::size_t i = 0;
  long integer_digits = 0;
  bool seen_nonzero = false;
  long exponent = 0;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    if (t[i] != '0') seen_nonzero = true;
    // Leading zeros are not counted: "00123" has three digits from the first non-zero one, so its
    // exponent is 2.
    if (seen_nonzero && integer_digits < kCap) ++integer_digits;
  }
  if (seen_nonzero) {
    exponent = integer_digits - 1;
  } else if (i < t.size() && t[i] == '.') {
    ++i;
    long zeros = 0;
    for (; i < t.size() && is_digit(t[i]); ++i) {
      if (t[i] != '0') {
        seen_nonzero = true;
        break;
      }
      if (zeros < kCap) ++zeros;
    }
    // For "0.00042" three zeros follow the point, giving -4.
    exponent = -zeros - 1;
  }
  if (!seen_nonzero) return std::nullopt;
  const std::size_t e = t.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::size_t j = e + 1;
    bool negative = false;
    // Reading t[j] without a bounds check relies on is_decimal_syntax having passed: it guarantees
    // a digit after the 'e' and its sign.
    if (t[j] == '+' || t[j] == '-') negative = t[j++] == '-';
    long value = 0;
    // The cap keeps a very long exponent from overflowing long; value stays below 10,000,000.
    for (; j < t.size(); ++j) value = value < kCap ? value * 10 + (t[j] - '0') : kCap;
    exponent += negative ? -value : value;
  }
  return exponent;
}

// digits [ '.' digits ] [ ('e'|'E') ['+'|'-'] digits ], at least one mantissa digit.
bool is_decimal_syntax(std::string_view t) {
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++mantissa_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i == t.size()) return true;
  if (t[i] != 'e' && t[i] != 'E') return false;
  ++i;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t exponent_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++exponent_digits;
  // Refuses an 'e' without digits, as in "1e+", and anything left over after the number.
  return exponent_digits > 0 && i == t.size();
}

}  // namespace

std::optional<std::string> read_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copies the text at once, so the result does not depend on getenv's storage.
  return std::string(value);
}

std::optional<std::string> if_utf8(std::optional<std::string> value) {
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> env_utf8(const char* name) { return if_utf8(read_env(name)); }

std::optional<float> env_f32(const char* name) {
  const std::optional<std::string> text = env_utf8(name);
  if (!text) return std::nullopt;
  return parse_f32(*text);
}

std::optional<float> parse_f32(std::string_view text) {
  bool negative = false;
  // The sign is taken off here because from_chars accepts no leading '+'. A second sign, as in
  // "+-1", then fails the syntax check.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  float value = 0.0f;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    value = std::numeric_limits<float>::infinity();
  } else if (equals_ignoring_case(text, "nan")) {
    value = std::numeric_limits<float>::quiet_NaN();
  } else {
    if (!is_decimal_syntax(text)) return std::nullopt;
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // from_chars reports too large and too small with the same code and leaves value unchanged, so
    // the decimal exponent decides: "1e39" has 39 and becomes infinity, "1e-60" has -60 and
    // becomes 0.
    if (ec == std::errc::result_out_of_range) {
      // The magnitude is far beyond the float range one way or the other.
      const std::optional<long> exponent = leading_decimal_exponent(text);
      value = exponent && *exponent >= 0 ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (ec != std::errc() || end != text.data() + text.size()) {
      return std::nullopt;
    }
  }
  // Applied last, so it also reaches infinity and zero: "-0" gives negative zero.
  return negative ? -value : value;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With value
    // 1844674407370955161 a next digit 5 just fits, while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace common
