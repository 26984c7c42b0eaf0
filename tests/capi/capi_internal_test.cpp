// Internals of the C interface: the status table and UTF-8 validation.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "capi/status.h"
#include "capi/status_table.h"
#include "capi/utf8.h"

namespace {

TEST(StatusTable, ValuesAreUniqueAndNamed) {
  std::set<unsigned> values;
  std::set<std::string> classes;
#define ZEL_COLLECT(name, value, py_class, message)                      \
  EXPECT_TRUE(values.insert(value).second) << #name;                     \
  EXPECT_EQ(zel::status_name(value), #name);                             \
  if (std::string(py_class).empty()) {                                   \
    EXPECT_LE(value, 1u) << #name " needs an exception class";           \
  } else {                                                               \
    EXPECT_TRUE(classes.insert(py_class).second) << py_class;            \
    EXPECT_FALSE(std::string(message).empty()) << #name;                 \
  }
  ZEL_STATUS_TABLE(ZEL_COLLECT)
#undef ZEL_COLLECT
  EXPECT_EQ(values, (std::set<unsigned>{0, 1, 2, 3, 4, 5, 6, 7, 100, 101, 102, 103, 104, 105}));
  EXPECT_TRUE(zel::status_name(8).empty());
  EXPECT_TRUE(zel::status_name(42).empty());
}

struct Utf8Case {
  const char* what;
  std::string bytes;
  bool valid;
};

TEST(Utf8, StrictValidation) {
  const Utf8Case cases[] = {
      {"empty", "", true},
      {"ascii path", "/tmp/model.zelmodel", true},
      {"two-byte", "caf\xC3\xA9", true},
      {"three-byte", "\xE2\x82\xAC", true},
      {"four-byte max", "\xF4\x8F\xBF\xBF", true},
      {"lone continuation", "\x80", false},
      {"latin-1 byte", "caf\xE9", false},
      {"overlong two-byte", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"overlong four-byte", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"truncated at end", "ab\xE2\x82", false},
      {"bad second continuation", "\xE2\x82\x41", false},
      {"FF", "\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zel::is_valid_utf8(c.bytes), c.valid) << c.what;
}

}  // namespace
