// The one UTF-8 check and the lossy decoding, from one table: what is
// well-formed, and how many U+FFFD each invalid form becomes.

#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

const std::string r = "\xEF\xBF\xBD";  // U+FFFD

struct Utf8Case {
  const char* what;
  std::string bytes;
  bool valid;
  std::string lossy;  // what utf8_lossy makes of `bytes`
};

// A well-formed input decodes to itself.
Utf8Case ok(const char* what, std::string bytes) { return {what, bytes, true, bytes}; }
Utf8Case bad(const char* what, std::string bytes, std::string lossy) {
  return {what, std::move(bytes), false, std::move(lossy)};
}

TEST(Utf8, ValidatesAndReplacesEachMaximalInvalidSequence) {
  const Utf8Case cases[] = {
      ok("empty", ""),
      ok("ascii", "plain"),
      ok("ascii path", "/tmp/model.zelmodel"),
      ok("ascii id", "session-1"),
      ok("NUL is a character", std::string("a\0b", 3)),
      ok("U+007F", "\x7F"),
      ok("two-byte", "caf\xC3\xA9"),
      ok("U+0080", "\xC2\x80"),
      ok("U+07FF", "\xDF\xBF"),
      ok("three-byte", "\xE2\x82\xAC"),
      ok("U+0800", "\xE0\xA0\x80"),
      ok("U+D7FF below the surrogates", "\xED\x9F\xBF"),
      ok("U+E000 above the surrogates", "\xEE\x80\x80"),
      ok("U+FFFF", "\xEF\xBF\xBF"),
      ok("four-byte", "\xF0\x9F\x98\x80"),
      ok("U+10000", "\xF0\x90\x80\x80"),
      ok("U+10FFFF", "\xF4\x8F\xBF\xBF"),
      ok("mixed widths", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
      ok("the replacement character itself", r),

      // Bytes that never start a sequence: one U+FFFD each.
      bad("lone continuation", "\x80", r),
      bad("lone last continuation", "\xBF", r),
      bad("two stray continuations",
          "a\x80\x80"
          "b",
          "a" + r + r + "b"),
      bad("continuation after a complete sequence", "\xC3\xA9\x80", "\xC3\xA9" + r),
      bad("FF", "\xFF", r),
      bad("FF inside",
          "a\xFF"
          "b",
          "a" + r + "b"),
      bad("FE", "\xFE", r),
      bad("latin-1 byte at the end", "caf\xE9", "caf" + r),

      // Overlong forms: the lead is refused or the second byte is out of its range, so every byte
      // is its own U+FFFD.
      bad("overlong two-byte C0", "\xC0\xAF", r + r),
      bad("overlong two-byte C1", "\xC1\xBF", r + r),
      bad("overlong NUL", "\xC0\x80", r + r),
      bad("overlong three-byte", "\xE0\x80\xAF", r + r + r),
      bad("overlong three-byte, highest", "\xE0\x9F\xBF", r + r + r),
      bad("overlong four-byte", "\xF0\x80\x80\xAF", r + r + r + r),
      bad("overlong four-byte, highest", "\xF0\x8F\xBF\xBF", r + r + r + r),

      // Surrogates.
      bad("surrogate, lowest", "\xED\xA0\x80", r + r + r),
      bad("surrogate, highest", "\xED\xBF\xBF", r + r + r),

      // Above U+10FFFF.
      bad("U+110000", "\xF4\x90\x80\x80", r + r + r + r),
      bad("F5 lead", "\xF5\x80\x80\x80", r + r + r + r),
      bad("F7 lead", "\xF7\xBF\xBF\xBF", r + r + r + r),
      bad("five-byte form", "\xF8\x88\x80\x80\x80", r + r + r + r + r),

      // Cut short at each position: the prefix is one U+FFFD.
      bad("two-byte, lead only", "\xC3", r),
      bad("two-byte, lead only after text", "a\xC3", "a" + r),
      bad("three-byte, lead only", "\xE2", r),
      bad("three-byte, one continuation", "\xE2\x82", r),
      bad("three-byte cut at the end of text", "ab\xE2\x82", "ab" + r),
      bad("three-byte cut before text",
          "a\xE2\x82"
          "b",
          "a" + r + "b"),
      bad("four-byte, lead only", "\xF0", r),
      bad("four-byte, one continuation", "\xF0\x9F", r),
      bad("four-byte, two continuations", "\xF0\x9F\x98", r),
      bad("four-byte cut at the end of text", "a\xF0\x9F\x98", "a" + r),
      bad("four-byte cut before text",
          "\xF0\x9F\x98"
          "a",
          r + "a"),
      bad("two cut sequences", "\xE2\x82\xE2\x82", r + r),

      // A byte that is not a continuation breaks the sequence and is read again.
      bad("ASCII after a two-byte lead", "\xC3\x28", r + "("),
      bad("ASCII as the third byte", "\xE2\x82\x41", r + "A"),
      bad("a new lead as the fourth byte", "\xF0\x9F\x98\xC3\xA9", r + "\xC3\xA9"),
      bad("NUL as the second byte", std::string("\xC3\0", 2), r + std::string(1, '\0')),
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(common::is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(common::utf8_lossy(c.bytes), c.lossy);
    EXPECT_TRUE(common::is_valid_utf8(common::utf8_lossy(c.bytes)));
  }
}

}  // namespace
