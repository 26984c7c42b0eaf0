/*
 * Pins which texts count as a float, first through parse_f32 alone and then through environment
 * variables, where set but empty must stay distinct from unset.
 */
#include "processor/env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

TEST(ParseF32, Accepted) {
  struct Case {
    const char* text;
    float value;
  };
  for (const Case& c :
       {Case{"1", 1.0f}, Case{"-0.5", -0.5f}, Case{"+2.5e-3", 2.5e-3f}, Case{"1.", 1.0f}, Case{".5", 0.5f},
        Case{"1E2", 100.0f}, Case{"inf", INFINITY}, Case{"-Infinity", -INFINITY}}) {
    const auto v = processor::parse_f32(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // NaN compares unequal to itself, so it cannot sit in the table above.
  const auto nan = processor::parse_f32("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ParseF32, Refused) {
  // The grammar is narrower than strtof, which would accept the leading space, the hexadecimal
  // form and nan(1).
  for (const char* text : {"", " 1", "1 ", "0x10", "1e", ".", "e5", "abc", "1,5", "nan(1)", "--1", "infx"}) {
    EXPECT_FALSE(processor::parse_f32(text).has_value()) << text;
  }
}

TEST(EnvUtf8, PresenceAndValidity) {
  ::setenv("ZEL_TEST_ENV_VALUE", "", 1);
  EXPECT_TRUE(processor::env_utf8("ZEL_TEST_ENV_VALUE").has_value());
  ::setenv("ZEL_TEST_ENV_VALUE", "\xff\xfe", 1);
  // The byte 0xff never occurs in valid UTF-8, so a variable that is set can still yield no value.
  EXPECT_FALSE(processor::env_utf8("ZEL_TEST_ENV_VALUE").has_value());
  ::setenv("ZEL_TEST_ENV_VALUE", "0.25", 1);
  EXPECT_EQ(processor::env_f32("ZEL_TEST_ENV_VALUE"), 0.25f);
  ::unsetenv("ZEL_TEST_ENV_VALUE");
  EXPECT_FALSE(processor::env_utf8("ZEL_TEST_ENV_VALUE").has_value());
}

}  // namespace
