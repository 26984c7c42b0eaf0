// Environment values and the parsers of the settings read from them.

#include "common/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

struct FloatCase {
  const char* text;
  std::optional<float> expected;  // nullopt: refused
};

// Magnitude is no reason to refuse: 1e39 lies above the float maximum of about 3.4e38 and becomes
// infinity, and 1e-50 becomes 0. Only the spelling decides, so surrounding spaces, hex digits, a
// bare sign or an exponent without digits give nullopt.
TEST(ParseF32, AcceptsDecimalExponentAndSpecialSpellingsOnly) {
  const FloatCase cases[] = {
      {"0", 0.0f},
      {"1", 1.0f},
      {"-20", -20.0f},
      {"-0.5", -0.5f},
      {"+3.5", 3.5f},
      {"+2.5e-3", 2.5e-3f},
      {"1.", 1.0f},
      {".5", 0.5f},
      {"1e3", 1000.0f},
      {"1E2", 100.0f},
      {"1E+3", 1000.0f},
      {"-2.5e-1", -0.25f},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"INF", kInf},
      {"+infinity", kInf},
      {"1e39", kInf},
      {"-1e39", -kInf},
      {"1e-50", 0.0f},
      {"0.000e999", 0.0f},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"0x10", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"word", std::nullopt},
      {"abc", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infinit", std::nullopt},
      {"infx", std::nullopt},
      {"1,5", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<float> got = common::parse_f32(c.text);
    // This has to be an ASSERT, because the comparison below dereferences both optionals and
    // relies on them being filled together.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    }
  }
  // NaN compares unequal to itself, so these spellings cannot sit in the table above and are
  // checked with isnan.
  for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
    SCOPED_TRACE(nan);
    const std::optional<float> got = common::parse_f32(nan);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::isnan(*got));
  }
}

// The decimal text must land on the same float as the literal. 1e-45 is not representable, but it
// is closer to the smallest denormal, about 1.4e-45, than to 0.
TEST(ParseF32, RoundsLikeTheCompiler) {
  EXPECT_EQ(common::parse_f32("0.1"), 0.1f);
  EXPECT_EQ(common::parse_f32("3.4028235e38"), std::numeric_limits<float>::max());
  EXPECT_EQ(common::parse_f32("1e-45"), std::numeric_limits<float>::denorm_min());
}

// 18446744073709551615 is 2^64 - 1 and the last value accepted; one more would wrap to 0 and must
// be refused instead. A minus sign is refused even for -0, whose value would fit.
TEST(ParseU64, DigitsWithOptionalPlusAndNoOverflow) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"0", 0u},
      {"7", 7u},
      {"+7", 7u},
      {"0042", 42u},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5s", std::nullopt},
      {"1.5", std::nullopt},
      {"++5", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(common::parse_u64(c.text), c.expected);
  }
}

// One variable through every reader: the raw bytes, the text (UTF-8 only) and the float.
TEST(Env, RawValueTextAndFloat) {
  constexpr const char* kName = "ZEL_TEST_COMMON_ENV_VALUE";
  // The three expectations fall away one by one: bytes that are not UTF-8 keep raw but lose text,
  // and text that is no float loses only number.
  const struct {
    const char* what;
    const char* value;  // nullptr: unset
    std::optional<std::string> raw;
    std::optional<std::string> text;
    std::optional<float> number;
  } cases[] = {
      {"unset", nullptr, std::nullopt, std::nullopt, std::nullopt},
      {"empty is set", "", "", "", std::nullopt},
      {"zero is set", "0", "0", "0", 0.0f},
      {"a float", "0.25", "0.25", "0.25", 0.25f},
      {"a refused float", " 1", " 1", " 1", std::nullopt},
      {"UTF-8 text", "caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9", std::nullopt},
      {"not UTF-8: as if unset", "\xff\xfe", "\xff\xfe", std::nullopt, std::nullopt},
      {"a float behind a bad byte", "1\xff", "1\xff", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A null value and an empty string are different rows: the first removes the variable, the
    // second leaves it set with no characters.
    if (c.value) {
      // The last argument asks setenv to overwrite; with 0 the value from the previous row would
      // stay in place.
      ASSERT_EQ(::setenv(kName, c.value, 1), 0);
    } else {
      ASSERT_EQ(::unsetenv(kName), 0);
    }
    EXPECT_EQ(common::read_env(kName), c.raw);
    EXPECT_EQ(common::env_utf8(kName), c.text);
    // Filtering the raw value by hand must agree with env_utf8, so the two routes cannot drift
    // apart.
    EXPECT_EQ(common::if_utf8(common::read_env(kName)), c.text);
    // The float reader gives nullopt both for an unset variable and for a refused text, so a
    // caller cannot tell the two apart from this result.
    EXPECT_EQ(common::env_f32(kName), c.number);
  }
  ::unsetenv(kName);
}

}  // namespace
