// The manifest's JSON forms, its lookup and the downloader's error texts.

#include "downloader/manifest_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "downloader/manifest.h"

namespace zel_model_downloader {
namespace {

// (id, version key, file, filename, checksum) rows.
using Row = std::tuple<std::string, std::string, std::string, std::string, std::string>;

// Builds the expected manifest in memory, without the decoder under test. Rows with the same id
// add versions to one model, and a row repeating both id and version replaces the earlier one.
Manifest make(const std::vector<Row>& rows) {
  Manifest m;
  for (const auto& [id, key, file, filename, checksum] : rows)
    m.models[id].versions[key] = {file, filename, checksum};
  return m;
}

// The message an exact decoding error must have, position included when given.
struct Expect {
  // Emptiness of the message is the switch between the two outcomes, so a case that must fail
  // always needs some text here.
  std::string message;       // "" when the text decodes
  std::string position;      // "line L column C", or "" to accept any position
  bool from_reader = false;  // the JSON reader's own text: `message` is a part of it
  bool exact = false;        // the whole text is `message`
};

// All defaults: the empty message stands for success.
Expect decodes() { return {}; }
Expect fails(std::string message, std::string position = "") {
  // The two flags stay false, which selects the decoder's own message format, with " at line L
  // column C" after the message.
  return {std::move(message), std::move(position)};
}
// The reader's wording is matched in part, because its full text also describes where and what it
// was reading.
Expect reader(std::string part) { return {std::move(part), "", true}; }
// The reader's refusal of a number no double holds, where a value is wanted.
Expect overflow(const std::string& number) {
  // This message carries no position, so it is compared whole. A double ends near 1.8e308, which
  // is why 1e400 serves as the overflowing number throughout.
  return {"[json.exception.out_of_range.406] number overflow parsing '" + number + "'", "", false, true};
}

// Shared by the manifest and cache-file tables. A failed ASSERT returns from this function but not
// from the test that called it, so the loops go on to their next case.
template <typename T>
void check(const Result<T>& result, const Expect& expect, const T* expected_value) {
  if (expect.message.empty()) {
    ASSERT_TRUE(result.ok()) << result.error().text();
    // A null pointer checks success without comparing the value.
    if (expected_value != nullptr) {
      EXPECT_EQ(result.value(), *expected_value);
    }
    return;
  }
  ASSERT_FALSE(result.ok());
  // Whatever the cause, the reader's syntax error or the decoder's type error, the kind has to be
  // the same.
  EXPECT_EQ(result.error().kind(), Error::Kind::ManifestParse);
  const std::string& text = result.error().text();
  if (expect.exact) {
    EXPECT_EQ(text, expect.message);
    return;
  }
  if (expect.from_reader) {
    EXPECT_NE(text.find(expect.message), std::string::npos) << text;
    // The reader's text must still tell where it stopped, though the exact place is not compared
    // here.
    EXPECT_NE(text.find("line"), std::string::npos) << text;
    EXPECT_NE(text.find("column"), std::string::npos) << text;
    return;
  }
  // Including " at line " in the prefix makes sure the message ends there: a longer message that
  // merely begins with the expected words fails.
  const std::string prefix = expect.message + " at line ";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  if (!expect.position.empty()) {
    EXPECT_EQ(text, expect.message + " at " + expect.position);
  }
}

// The entry that kOne holds as values, in its JSON form. Tables splice it into larger texts, so a
// change here must be made in kOne too.
const std::string kEntry = R"({"file":"f","filename":"n","checksum":"c"})";
const Manifest kOne = make({{"m", "v7", "f", "n", "c"}});

// Used to probe the nesting limit from both sides. The enclosing object takes one level, so limit
// - 1 arrays still decode and limit arrays do not. In the refused text 17 characters come before
// the first bracket, which makes the expected column 145 the 128th bracket.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct ManifestCase {
  const char* name;
  std::string json;
  Expect expect;
  // Cases that must fail leave this empty, and check() does not look at it for them.
  Manifest value;  // checked when the text decodes
};

// Accepted texts come first, then refusals. Each struct may be written as an object or as an array
// of its fields, so ["f","n","c"] equals the object with file, filename and checksum. Unknown keys
// are skipped whatever they hold, even numbers no double can store, but the same number where a
// string is wanted is an error. Repeated map keys keep the later value without merging: "m" with
// v7 and then "m" with v8 leaves just v8. A repeated struct field is refused.
std::vector<ManifestCase> manifest_cases() {
  // Expected columns count from 1 and name the last character read: in {"models":{},"models":{}}
  // the second key closes at column 21. Numbers are quoted as spelled, so 1.50 keeps its zero.
  // Texts holding a NUL are built with an explicit length, since a plain literal would end at that
  // byte; 13 bytes of JSON plus the NUL and "GARBAGE" make 21, and the NUL is reported at column
  // 14. Line breaks before the NUL move the position to the next line.
  return {
      {"empty models", R"({"models":{}})", decodes(), {}},
      {"one entry", R"({"models":{"m":{"versions":{"v7":)" + kEntry + "}}}}", decodes(), kOne},
      {"keys in any order",
       R"({"models":{"m":{"versions":{"v7":{"checksum":"c","filename":"n","file":"f"}}}}})", decodes(), kOne},
      {"unknown keys at every level",
       R"({"x":[1,{"a":null,"b":[[{}]]}],"models":{"m":{"y":{"z":[true,false]},"versions":{"v7":{"file":"f",)"
       R"("w":1.5e300,"filename":"n","checksum":"c","extra":"s","e2":-18446744073709551617}}}},"z":-3})",
       decodes(), kOne},
      // Numbers beyond a double's range are skipped like any other value.
      {"unknown keys holding numbers that overflow a double",
       R"({"generated":{"score":1e400,"list":[-1E+400,)" + std::string(400, '9') +
           R"(,{"deep":[[2e999]]}]},)"
           R"("models":{"m":{"w":1e400,"versions":{"v7":{"file":"f","x":-123.5e99999,"filename":"n","checksum":"c"}}}},)"
           R"("tail":1e400})",
       decodes(), kOne},
      {"a 5 MB number in an unknown key",
       R"({"generated":{"score":)" + std::string(5'000'000, '7') + R"(},"models":{"m":{"versions":{"v7":)" +
           kEntry + "}}}}",
       decodes(), kOne},
      {"an entry array's extra element overflowing",
       R"({"models":{"m":{"versions":{"v7":["f","n","c",1e400]}}}})",
       fails("invalid length 4, expected struct ModelMetadata with 3 elements"),
       {}},
      {"numbers in strings are text, escapes included",
       R"({"models":{"m":{"versions":{"v7":["f\",1e400,\"","1e400","c\\"]}}},"x":1e400})", decodes(),
       make({{"m", "v7", "f\",1e400,\"", "1e400", "c\\"}})},
      {"a number that underflows, in an unknown key", R"({"x":1e-400,"models":{}})", decodes(), {}},
      {"checksum overflowing",
       R"({"models":{"m":{"versions":{"v7":["f","n",1e400]}}}})",
       overflow("1e400"),
       {}},
      {"overflow as the whole text", "-1e400", overflow("-1e400"), {}},
      {"overflow followed by a stray byte", R"({"x":1e400x,"models":{}})", overflow("1e400"), {}},
      {"unknown key repeated", R"({"x":1,"x":{},"models":{}})", decodes(), {}},
      {"model id repeated: the later entry is kept",
       R"({"models":{"m":{"versions":{"v7":)" + kEntry + R"(}},"m":{"versions":{"v8":["g","o","d"]}}}})",
       decodes(), make({{"m", "v8", "g", "o", "d"}})},
      {"version key repeated: the later entry is kept",
       R"({"models":{"m":{"versions":{"v7":["x","y","z"],"v7":)" + kEntry + "}}}}", decodes(), kOne},
      {"model as a one-element array", R"({"models":{"m":[{"v7":)" + kEntry + "}]}}", decodes(), kOne},
      {"entry as an array", R"({"models":{"m":{"versions":{"v7":["f","n","c"]}}}})", decodes(), kOne},
      {"manifest as an array", R"([{"m":{"versions":{"v7":)" + kEntry + "}}}]", decodes(), kOne},
      {"whitespace around the value", " \n\t{\"models\":{}} \r\n", decodes(), {}},
      {"escapes and non-ASCII ids",
       R"({"models":{"\u00e9\"":{"versions":{"v7":["a\/b","\u0041","\ud83d\ude00"]}}}})", decodes(),
       make({{"\xC3\xA9\"", "v7", "a/b", "A", "\xF0\x9F\x98\x80"}})},
      {"nesting at the limit",
       R"({"models":{},"x":)" + nested_arrays(kJsonNestingLimit - 1) + "}",
       decodes(),
       {}},

      {"no models", "{}", fails("missing field `models`", "line 1 column 2"), {}},
      {"models twice",
       R"({"models":{},"models":{}})",
       fails("duplicate field `models`", "line 1 column 21"),
       {}},
      {"position on a later line",
       "{\n  \"models\": {},\n  \"models\": {}\n}",
       fails("duplicate field `models`", "line 3 column 10"),
       {}},
      {"entry without filename and checksum",
       R"({"models":{"m":{"versions":{"v7":{"file":"f"}}}}})",
       fails("missing field `filename`"),
       {}},
      {"entry without checksum",
       R"({"models":{"m":{"versions":{"v7":{"file":"f","filename":"n"}}}}})",
       fails("missing field `checksum`"),
       {}},
      {"model without versions", R"({"models":{"m":{"other":{}}}})", fails("missing field `versions`"), {}},
      {"field twice in an entry",
       R"({"models":{"m":{"versions":{"v7":{"file":"f","file":"g"}}}}})",
       fails("duplicate field `file`"),
       {}},
      {"checksum as a number",
       R"({"models":{"m":{"versions":{"v7":{"file":"f","filename":"n","checksum":5}}}}})",
       fails("invalid type: integer `5`, expected a string"),
       {}},
      {"checksum negative",
       R"({"models":{"m":{"versions":{"v7":["f","n",-2]}}}})",
       fails("invalid type: integer `-2`, expected a string"),
       {}},
      {"checksum as a float",
       R"({"models":{"m":{"versions":{"v7":["f","n",1.50]}}}})",
       fails("invalid type: floating point `1.50`, expected a string"),
       {}},
      {"checksum null",
       R"({"models":{"m":{"versions":{"v7":["f","n",null]}}}})",
       fails("invalid type: null, expected a string"),
       {}},
      {"file as an object",
       R"({"models":{"m":{"versions":{"v7":{"file":{}}}}}})",
       fails("invalid type: map, expected a string"),
       {}},
      {"filename as an array",
       R"({"models":{"m":{"versions":{"v7":["f",[],"c"]}}}})",
       fails("invalid type: sequence, expected a string"),
       {}},
      {"models as an array",
       R"({"models":[]})",
       fails("invalid type: sequence, expected a map", "line 1 column 11"),
       {}},
      {"versions as an array",
       R"({"models":{"m":{"versions":[]}}})",
       fails("invalid type: sequence, expected a map"),
       {}},
      {"models as a string", R"({"models":"x"})", fails("invalid type: string \"x\", expected a map"), {}},
      {"manifest as a string",
       R"("x\"y")",
       fails("invalid type: string \"x\\\"y\", expected struct Manifest"),
       {}},
      {"manifest null", "null", fails("invalid type: null, expected struct Manifest", "line 1 column 4"), {}},
      {"manifest a number", "7", fails("invalid type: integer `7`, expected struct Manifest"), {}},
      {"model as a string",
       R"({"models":{"m":"x"}})",
       fails("invalid type: string \"x\", expected struct Model"),
       {}},
      {"entry as a boolean",
       R"({"models":{"m":{"versions":{"v7":true}}}})",
       fails("invalid type: boolean `true`, expected struct ModelMetadata"),
       {}},
      {"entry array too short",
       R"({"models":{"m":{"versions":{"v7":["f","n"]}}}})",
       fails("invalid length 2, expected struct ModelMetadata with 3 elements"),
       {}},
      {"entry array too long",
       R"({"models":{"m":{"versions":{"v7":["f","n","c",{"x":[]}]}}}})",
       fails("invalid length 4, expected struct ModelMetadata with 3 elements"),
       {}},
      {"model array empty",
       R"({"models":{"m":[]}})",
       fails("invalid length 0, expected struct Model with 1 element"),
       {}},
      {"manifest array too long",
       R"([{},{}])",
       fails("invalid length 2, expected struct Manifest with 1 element"),
       {}},
      {"nesting over the limit",
       R"({"models":{},"x":)" + nested_arrays(kJsonNestingLimit) + "}",
       fails("recursion limit exceeded", "line 1 column 145"),
       {}},
      {"100000 nested arrays",
       std::string(100000, '['),
       fails("invalid type: sequence, expected a map", "line 1 column 2"),
       {}},
      {"100000 nested arrays in an unknown field",
       R"({"models":{},"x":)" + std::string(100000, '['),
       fails("recursion limit exceeded"),
       {}},
      {"unclosed object", R"({"models":{})", reader("parse error at line 1, column 13"), {}},
      {"trailing characters", R"({"models":{}} x)", reader("expected end of input"), {}},
      {"second value", R"({"models":{}}{})", reader("expected end of input"), {}},
      {"control byte after the value", "{\"models\":{}}\x01", reader("expected end of input"), {}},
      {"byte above ASCII after the value", "{\"models\":{}}\xC3\xA9", reader("expected end of input"), {}},
      // The reader itself would stop at a NUL byte and take what came before.
      {"NUL and more after the value",
       std::string("{\"models\":{}}\0GARBAGE", 21),
       fails("trailing characters", "line 1 column 14"),
       {}},
      {"NUL alone after the value", std::string("{\"models\":{}}\0", 14), fails("trailing characters"), {}},
      {"NUL after whitespace on a later line",
       std::string("{\"models\":{}}\r\n \t\0{\"x\":1}", 25),
       fails("trailing characters", "line 2 column 3"),
       {}},
      {"NUL before the value", std::string("\0{\"models\":{}}", 14), reader("parse error"), {}},
      {"NUL inside a string", std::string("{\"models\":{\"a\0\":{}}}", 20), reader("parse error"), {}},
      {"empty text", "", reader("parse error"), {}},
      {"comment", "{\"models\":{}} // c", reader("parse error"), {}},
      {"syntax error inside an unknown value", R"({"models":{},"x":[1,]})", reader("parse error"), {}},
      {"lone surrogate", R"({"models":{"\ud800":{}}})", reader("surrogate"), {}},
  };
}

TEST(ManifestJson, DecodesManifestsByTheRules) {
  for (const ManifestCase& c : manifest_cases()) {
    // Names the case in any failure reported from inside check(), whose own line numbers are the
    // same for all cases.
    SCOPED_TRACE(c.name);
    check(decode_manifest(c.json), c.expect, &c.value);
  }
}

// The counterpart of ManifestCase for cache files. The initial values in the table follow the
// order fetched_at, max_age, etag, manifest.
struct CachedCase {
  const char* name;
  std::string json;
  Expect expect;
  CachedManifest value;
};

// Checks the outer record around a manifest. An absent etag and a null one both decode to no
// value, while "" stays a present, empty string. Several missing fields are reported by the first
// in declaration order: {"max_age":2} lacks fetched_at and manifest, and fetched_at is named.
std::vector<CachedCase> cached_cases() {
  // The same entry as kOne, so the expected values below can reuse it.
  const std::string m = R"({"models":{"m":{"versions":{"v7":)" + kEntry + "}}}}";
  // 2^64 - 1 = 18446744073709551615 is the largest number accepted. One more no longer fits 64
  // bits and is refused as a floating point value, with its digits quoted unchanged.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Numbers must be plain integers: 1e3 is refused although it equals 1000, while -0 is taken as
  // 0. In the array form the etag slot cannot be left out, so [1,2,{"models":{}}] fails on the
  // type of its third element before the length matters. Faults inside the nested manifest surface
  // with the same messages as in a manifest of its own.
  return {
      {"all fields",
       R"({"fetched_at":1,"max_age":2,"etag":"W/\"t\"","manifest":)" + m + "}",
       decodes(),
       {1, 2, "W/\"t\"", kOne}},
      {"any order, unknown keys, no etag",
       R"({"manifest":)" + m + R"(,"x":{"y":[]},"max_age":2,"fetched_at":1})",
       decodes(),
       {1, 2, std::nullopt, kOne}},
      {"etag null",
       R"({"fetched_at":1,"max_age":2,"etag":null,"manifest":{"models":{}}})",
       decodes(),
       {1, 2, std::nullopt, {}}},
      {"etag empty",
       R"({"fetched_at":1,"max_age":2,"etag":"","manifest":{"models":{}}})",
       decodes(),
       {1, 2, "", {}}},
      {"array form", R"([3,4,null,[{}]])", decodes(), {3, 4, std::nullopt, {}}},
      {"largest numbers",
       R"({"fetched_at":18446744073709551615,"max_age":18446744073709551615,"manifest":{"models":{}}})",
       decodes(),
       {kMax, kMax, std::nullopt, {}}},
      {"minus zero",
       R"({"fetched_at":-0,"max_age":0,"manifest":{"models":{}}})",
       decodes(),
       {0, 0, std::nullopt, {}}},

      {"array form too short",
       R"([1,2,null])",
       fails("invalid length 3, expected struct CachedManifest with 4 elements"),
       {}},
      {"array form empty",
       "[]",
       fails("invalid length 0, expected struct CachedManifest with 4 elements"),
       {}},
      {"array form without etag slot",
       R"([1,2,{"models":{}}])",
       fails("invalid type: map, expected a string"),
       {}},
      {"fraction",
       R"({"fetched_at":1.5,"max_age":2,"manifest":{"models":{}}})",
       fails("invalid type: floating point `1.5`, expected u64"),
       {}},
      {"exponent",
       R"({"fetched_at":1e3,"max_age":2,"manifest":{"models":{}}})",
       fails("invalid type: floating point `1e3`, expected u64"),
       {}},
      {"negative",
       R"({"fetched_at":1,"max_age":-1,"manifest":{"models":{}}})",
       fails("invalid type: integer `-1`, expected u64"),
       {}},
      {"overflowing a double",
       R"({"fetched_at":1,"max_age":1e400,"manifest":{"models":{}}})",
       overflow("1e400"),
       {}},
      {"unknown key overflowing a double",
       R"({"fetched_at":1,"x":[1e400],"max_age":2,"manifest":{"models":{}}})",
       decodes(),
       {1, 2, std::nullopt, {}}},
      {"above 64 bits",
       R"({"fetched_at":1,"max_age":18446744073709551616,"manifest":{"models":{}}})",
       fails("invalid type: floating point `18446744073709551616`, expected u64"),
       {}},
      {"number as a string",
       R"({"fetched_at":"1","max_age":2,"manifest":{"models":{}}})",
       fails("invalid type: string \"1\", expected u64"),
       {}},
      {"etag a number",
       R"({"fetched_at":1,"max_age":2,"etag":5,"manifest":{"models":{}}})",
       fails("invalid type: integer `5`, expected a string"),
       {}},
      {"several fields missing", R"({"max_age":2})", fails("missing field `fetched_at`"), {}},
      {"manifest missing",
       R"({"fetched_at":1,"max_age":2,"etag":"e"})",
       fails("missing field `manifest`"),
       {}},
      {"etag twice",
       R"({"etag":null,"etag":"x","fetched_at":1,"max_age":2,"manifest":{"models":{}}})",
       fails("duplicate field `etag`"),
       {}},
      {"fault inside the manifest",
       R"({"fetched_at":1,"max_age":2,"manifest":{"models":{"m":{}}}})",
       fails("missing field `versions`"),
       {}},
      {"not an object", R"(true)", fails("invalid type: boolean `true`, expected struct CachedManifest"), {}},
      {"NUL and more after the value",
       std::string(R"({"fetched_at":1,"max_age":2,"manifest":{"models":{}}})") +
           std::string("\n\0GARBAGE", 9),
       fails("trailing characters", "line 2 column 1"),
       {}},
      {"whitespace after the value",
       std::string(R"({"fetched_at":1,"max_age":2,"manifest":{"models":{}}})") + " \t\r\n",
       decodes(),
       {1, 2, std::nullopt, {}}},
  };
}

TEST(ManifestJson, DecodesCacheFilesByTheRules) {
  for (const CachedCase& c : cached_cases()) {
    SCOPED_TRACE(c.name);
    // Goes through the same check() as the manifests, so both decoders are held to one message
    // format and one error kind.
    check(decode_cached_manifest(c.json), c.expect, &c.value);
  }
}

// Where a refusal quotes the input, it quotes at most 200 characters of it,
// however large the value.
TEST(ManifestJson, ErrorTextsQuoteAtMostTwoHundredCharactersOfTheInput) {
  // Large enough that an uncapped quote would show at once as a message of megabytes.
  constexpr std::size_t kHuge = 5'000'000;
  // Stops just before the checksum, the place where a string is wanted. Its size enters the
  // expected column below.
  const std::string in_entry = R"({"models":{"m":{"versions":{"v7":["f","n",)";
  struct Case {
    const char* name;
    std::string json;
    std::string text;  // the whole error text
  };
  // The cap counts the opening quote of a string: the quote and 199 letters make 200 characters,
  // then "..." follows. A string of 198 letters with both quotes is exactly 200 and stays whole.
  // Columns follow from the prefix: {"models":" is 11 characters, so the closing quote is at 11 +
  // 5000000 + 1, written kHuge + 12. The fraction's column is one past its last digit, at the
  // bracket that ends the number.
  const Case cases[] = {
      {"a huge string where a map is wanted", R"({"models":")" + std::string(kHuge, 'a') + "\"}",
       "invalid type: string \"" + std::string(199, 'a') + "..., expected a map at line 1 column " +
           std::to_string(kHuge + 12)},
      {"a huge fraction where a string is wanted", in_entry + "0." + std::string(kHuge, '5') + "]}}}}",
       "invalid type: floating point `0." + std::string(198, '5') +
           "...`, expected a string at line 1 column " + std::to_string(in_entry.size() + kHuge + 3)},
      {"a huge overflowing number where a string is wanted", in_entry + std::string(kHuge, '9') + "]}}}}",
       "[json.exception.out_of_range.406] number overflow parsing '" + std::string(200, '9') + "...'"},
      {"a huge string that never ends", R"({"models":{")" + std::string(kHuge, 'b'),
       "[json.exception.parse_error.101] parse error at line 1, column " + std::to_string(kHuge + 13) +
           ": syntax error while parsing object key - invalid string: missing closing quote; last read: '\"" +
           std::string(199, 'b') + "...'; expected string literal"},
      {"a value of 200 characters is quoted whole", R"({"models":")" + std::string(198, 'a') + "\"}",
       "invalid type: string \"" + std::string(198, 'a') + "\", expected a map at line 1 column 210"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decode_manifest(c.json);
    // Leaves the whole test on success, because error() is read next.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(ManifestJson, EncodesCompactlyInDeclarationAndByteOrder) {
  // The models are given out of order on purpose, and the etag mixes a quote, a backslash and a
  // control byte, each of which needs an escape.
  CachedManifest entry{17, 300, "W/\"a\\b\"\x01",
                       make({{"b", "v7", "f/b", "b.zelmodel", "AB"},
                             {"\xC3\xA9", "v7", "e", "e", "e"},
                             {"B", "v8", "x", "y", "z"},
                             {"B", "v10", "x", "y", "z"},
                             {"a", "v7", "q\"", "r", "s"}})};
  EXPECT_EQ(encode_cached_manifest(entry),
            R"({"fetched_at":17,"max_age":300,"etag":"W/\"a\\b\"\u0001","manifest":{"models":{)"
            R"("B":{"versions":{"v10":{"file":"x","filename":"y","checksum":"z"},)"
            R"("v8":{"file":"x","filename":"y","checksum":"z"}}},)"
            R"("a":{"versions":{"v7":{"file":"q\"","filename":"r","checksum":"s"}}},)"
            R"("b":{"versions":{"v7":{"file":"f/b","filename":"b.zelmodel","checksum":"AB"}}},)"
            "\"\xC3\xA9\":{\"versions\":{\"v7\":{\"file\":\"e\",\"filename\":\"e\",\"checksum\":\"e\"}}}}}}");

  // A missing etag is written as null rather than left out, and the largest 64-bit number must
  // keep all its digits, which a detour through a double would lose.
  entry.etag.reset();
  entry.fetched_at = std::numeric_limits<std::uint64_t>::max();
  entry.manifest = {};
  EXPECT_EQ(encode_cached_manifest(entry),
            R"({"fetched_at":18446744073709551615,"max_age":300,"etag":null,"manifest":{"models":{}}})");
}

TEST(ManifestJson, EncodingRoundTrips) {
  // Chosen for values that are easily confused: no etag against an empty one, "v7" against "v07",
  // and an entry whose strings are all empty.
  const std::vector<CachedManifest> entries = {
      {0, 0, std::nullopt, {}},
      {1, 2, "", kOne},
      {5, 6, "\"x\"",
       make({{"m", "v7", "a b", "c\\d", "E"}, {"m", "v07", "", "", ""}, {"n", "x", "y", "z", "w"}})},
  };
  for (const CachedManifest& e : entries) {
    const auto decoded = decode_cached_manifest(encode_cached_manifest(e));
    // Asserted first, since value() is read on the next line.
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(decoded.value(), e);
  }
}

TEST(ManifestLookup, FindsOnlyTheExactIdAndVersion) {
  // "old" has versions, but none under the key "v7": "v07" differs as text even though the number
  // is the same.
  const Manifest m =
      make({{"model", "v7", "f", "n", "c"}, {"old", "v07", "f", "n", "c"}, {"old", "v6", "f", "n", "c"}});
  const auto found = m.metadata_for_model("model", 7);
  ASSERT_TRUE(found.ok());
  // Compares addresses, not contents: the result points into the manifest, so it may be used only
  // as long as the manifest lives unchanged.
  EXPECT_EQ(found.value(), &m.models.at("model").versions.at("v7"));

  struct Miss {
    const char* id;
    std::uint32_t version;
    const char* display;
  };
  // Two kinds of miss are told apart. An unknown id, including one that differs just in case, is
  // not found; a known id without the wanted version is reported as lacking a compatible one, with
  // the number written as v7 or v8.
  for (const Miss& miss : {Miss{"Model", 7, "Model `Model` not found in manifest"},
                           Miss{"absent", 7, "Model `absent` not found in manifest"},
                           Miss{"old", 7, "Model `old` missing compatible version v7"},
                           Miss{"model", 8, "Model `model` missing compatible version v8"}}) {
    const auto r = m.metadata_for_model(miss.id, miss.version);
    ASSERT_FALSE(r.ok()) << miss.id;
    EXPECT_EQ(r.error().display(), miss.display);
  }
  // An empty manifest gives the ordinary not-found error.
  EXPECT_EQ(Manifest{}.metadata_for_model("x", 7).error().kind(), Error::Kind::ModelNotFound);
}

TEST(DownloaderError, QuotedInputIsCappedWithoutSplittingACharacter) {
  const std::string e_acute = "\xC3\xA9";
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string accents;
  // 300 characters in 600 bytes, so a cap that counted bytes would give a different cut from one
  // that counts characters.
  for (int i = 0; i < 300; ++i) accents += e_acute;
  struct Case {
    const char* name;
    std::string input;
    std::string quoted;
  };
  // The limit is 200 characters, however many bytes they take: 400 bytes of two-byte letters, or
  // 199 letters and a four-byte one in 203 bytes. At most four bytes count as one character, which
  // bounds malformed input. In the last case "a" with three continuation bytes is the first
  // character and 199 groups of four follow, 800 bytes in all.
  const Case cases[] = {
      {"empty", "", ""},
      {"200 characters: whole", std::string(200, 'x'), std::string(200, 'x')},
      {"201 characters: cut", std::string(201, 'x'), std::string(200, 'x') + "..."},
      {"two-byte characters", accents, accents.substr(0, 400) + "..."},
      {"four-byte character at the edge", std::string(199, 'x') + emoji + emoji,
       std::string(199, 'x') + emoji + "..."},
      // Not UTF-8: no run of bytes counts as one character.
      {"continuation bytes alone", "a" + std::string(1000, '\x80'),
       "a" + std::string(3 + 199 * 4, '\x80') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote_input(c.input), c.quoted);
  }
}

TEST(DownloaderError, AModelIdIsQuotedWhole) {
  // The id is the caller's own argument, not a server's text: never cut.
  const std::string ids[] = {"",
                             "m",
                             std::string(200, 'm'),
                             std::string(201, 'm'),
                             std::string(199, 'm') + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
                             std::string(5'000'000, 'm')};
  for (const std::string& id : ids) {
    // Traces the length, because printing a 5 MB id would bury the failure message.
    SCOPED_TRACE(id.size());
    EXPECT_EQ(Error::model_not_found(id).display(), "Model `" + id + "` not found in manifest");
    EXPECT_EQ(Error::missing_compatible_version(id, 7).display(),
              "Model `" + id + "` missing compatible version v7");
  }
}

// display() puts a prefix chosen by the kind of error before the text, whereas the decoding tests
// above read text(), which lacks it. The checksum error takes no text at all.
TEST(DownloaderError, DisplayTexts) {
  EXPECT_EQ(Error::io("disk full").display(), "I/O error: disk full");
  // An errno value is turned into the system's own description of it.
  EXPECT_EQ(Error::io_errno(ENOENT).display(), "I/O error: No such file or directory");
  EXPECT_EQ(Error::manifest_download("t").display(), "Failed to download manifest: t");
  EXPECT_EQ(Error::manifest_parse("t").display(), "Failed to parse manifest: t");
  EXPECT_EQ(Error::model_not_found("m").display(), "Model `m` not found in manifest");
  EXPECT_EQ(Error::missing_compatible_version("m", 7).display(), "Model `m` missing compatible version v7");
  EXPECT_EQ(Error::model_file_download("t").display(), "Failed to download model file: t");
  EXPECT_EQ(Error::checksum_mismatch().display(), "Checksum mismatch for downloaded model");
}

}  // namespace
}  // namespace zel_model_downloader
