/*
 * Builds the container's error values and renders them as text. A factory starts from a
 * default-constructed value, sets its tag or kind and fills only the payload that kind uses, so
 * the remaining fields keep their defaults. The text functions and the comparison switch on that
 * same tag and read only the matching payload. A decoding failure passes through two layers: a
 * DecodeErrorKind is made first, then wrapped in an Error, whose text embeds the inner one.
 */
#include "zelmodel/error.h"

#include <string>

namespace zelmodel::error {

const char* to_string(IntegerWidth width) noexcept {
  switch (width) {
    case IntegerWidth::U8:
      return "u8";
    case IntegerWidth::U16:
      return "u16";
    case IntegerWidth::U32:
      return "u32";
    case IntegerWidth::U64:
      return "u64";
    case IntegerWidth::U128:
      return "u128";
    case IntegerWidth::Reserved:
      return "reserved";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; with no default
  // label, a compiler can warn when a new enumerator lacks a case.
  return "?";
}

// The count is the shortfall, not the size needed: from_slice passes 2 - length for the first two
// bytes, so a one-byte file reports 1.
DecodeErrorKind DecodeErrorKind::truncated(std::uint64_t missing_bytes) noexcept {
  DecodeErrorKind k;
  k.tag = Truncated;
  k.missing = missing_bytes;
  return k;
}

DecodeErrorKind DecodeErrorKind::bad_integer_width(IntegerWidth expected, IntegerWidth found_w) noexcept {
  DecodeErrorKind k;
  k.tag = BadIntegerWidth;
  k.expected_width = expected;
  k.found_width = found_w;
  return k;
}

// Only the pointer is kept, and copies of the error share it, so a name built in a temporary
// string would dangle by the time the text or the comparison reads it.
DecodeErrorKind DecodeErrorKind::bad_variant(const char* name, std::uint64_t min, std::uint64_t max,
                                             std::uint64_t found_value) noexcept {
  DecodeErrorKind k;
  k.tag = BadVariant;
  k.type_name = name;
  k.allowed_min = min;
  k.allowed_max = max;
  k.found = found_value;
  return k;
}

DecodeErrorKind DecodeErrorKind::bad_utf8() noexcept {
  DecodeErrorKind k;
  k.tag = BadUtf8;
  return k;
}

DecodeErrorKind DecodeErrorKind::bad_bool(std::uint8_t value) noexcept {
  DecodeErrorKind k;
  k.tag = BadBool;
  k.byte = value;
  return k;
}

DecodeErrorKind DecodeErrorKind::bad_duration(std::uint64_t secs, std::uint64_t nanos) noexcept {
  DecodeErrorKind k;
  k.tag = BadDuration;
  k.seconds = secs;
  k.nanoseconds = nanos;
  return k;
}

DecodeErrorKind DecodeErrorKind::too_large() noexcept {
  DecodeErrorKind k;
  k.tag = TooLarge;
  return k;
}

// The message must not be null: the text and the comparison both build a std::string from it.
DecodeErrorKind DecodeErrorKind::invalid(const char* fixed_message) noexcept {
  DecodeErrorKind k;
  k.tag = Invalid;
  k.message = fixed_message;
  return k;
}

const char* to_string(DecodeErrorKind::Tag tag) noexcept {
  switch (tag) {
    case DecodeErrorKind::Truncated:
      return "Truncated";
    case DecodeErrorKind::BadIntegerWidth:
      return "BadIntegerWidth";
    case DecodeErrorKind::BadVariant:
      return "BadVariant";
    case DecodeErrorKind::BadUtf8:
      return "BadUtf8";
    case DecodeErrorKind::BadBool:
      return "BadBool";
    case DecodeErrorKind::BadDuration:
      return "BadDuration";
    case DecodeErrorKind::TooLarge:
      return "TooLarge";
    case DecodeErrorKind::Invalid:
      return "Invalid";
  }
  return "?";
}

// The local using-declaration brings in the numeric overloads, which this namespace's own
// to_string functions would otherwise hide. In turn it hides those functions from ordinary lookup,
// so calls for the integer widths spell out error::to_string.
std::string to_string(const DecodeErrorKind& k) {
  using std::to_string;
  switch (k.tag) {
    case DecodeErrorKind::Truncated:
      return "truncated: " + to_string(k.missing) + " bytes missing";
    case DecodeErrorKind::BadIntegerWidth:
      return std::string("bad integer width: expected ") + error::to_string(k.expected_width) + ", found " +
             error::to_string(k.found_width);
    case DecodeErrorKind::BadVariant:
      return std::string("bad variant of ") + k.type_name + ": allowed " + to_string(k.allowed_min) + " to " +
             to_string(k.allowed_max) + ", found " + to_string(k.found);
    case DecodeErrorKind::BadUtf8:
      return "string is not UTF-8";
    case DecodeErrorKind::BadBool:
      // The uint8_t promotes to int, so a byte of 2 prints as the digit 2, not as a character.
      return "bad bool byte " + to_string(k.byte);
    case DecodeErrorKind::BadDuration:
      return "duration overflows: " + to_string(k.seconds) + " s + " + to_string(k.nanoseconds) + " ns";
    case DecodeErrorKind::TooLarge:
      return "inline tensor too large";
    case DecodeErrorKind::Invalid:
      return std::string("invalid: ") + k.message;
  }
  return "?";
}

// Payload counts only for the kind in hand: two Truncated errors with 3 and 5 missing bytes
// differ, while fields the tag does not use are ignored even when they differ.
bool operator==(const DecodeErrorKind& a, const DecodeErrorKind& b) noexcept {
  if (a.tag != b.tag) return false;
  switch (a.tag) {
    case DecodeErrorKind::Truncated:
      return a.missing == b.missing;
    case DecodeErrorKind::BadIntegerWidth:
      return a.expected_width == b.expected_width && a.found_width == b.found_width;
    case DecodeErrorKind::BadVariant:
      // Names are compared by content, since equal text may sit at different addresses.
      return std::string(a.type_name) == b.type_name && a.allowed_min == b.allowed_min &&
             a.allowed_max == b.allowed_max && a.found == b.found;
    case DecodeErrorKind::BadBool:
      return a.byte == b.byte;
    case DecodeErrorKind::BadDuration:
      return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
    case DecodeErrorKind::Invalid:
      return std::string(a.message) == b.message;
    case DecodeErrorKind::BadUtf8:
    case DecodeErrorKind::TooLarge:
      return true;
  }
  return false;
}

Error Error::misaligned(std::uint64_t alignment) {
  Error e;
  e.kind = Misaligned;
  e.required_alignment = alignment;
  return e;
}

// The DecodeErrorKind is copied in by value, so the Error can outlive the reader that held the
// failure.
Error Error::decode_error(const DecodeErrorKind& k) {
  Error e;
  e.kind = Decode;
  e.decode = k;
  return e;
}

Error Error::invalid_magic() {
  Error e;
  e.kind = InvalidMagic;
  return e;
}

Error Error::unsupported_version(std::uint32_t found) {
  Error e;
  e.kind = UnsupportedVersion;
  e.found_version = found;
  return e;
}

Error Error::header_checksum_mismatch() {
  Error e;
  e.kind = HeaderChecksumMismatch;
  return e;
}

// When the sum of header and body lengths wraps, from_slice passes UINT64_MAX as expected, so that
// figure in the text means no representable length.
Error Error::length_mismatch(std::uint64_t expected, std::uint64_t actual) {
  Error e;
  e.kind = LengthMismatch;
  e.expected_length = expected;
  e.actual_length = actual;
  return e;
}

Error Error::body_checksum_mismatch() {
  Error e;
  e.kind = BodyChecksumMismatch;
  return e;
}

Error Error::encode(std::string what) {
  Error e;
  e.kind = Encode;
  e.detail = std::move(what);
  return e;
}

// The path goes into detail, the field encode uses for its description, so kind must be checked
// before detail is read as a path.
Error Error::io(int os_err, std::string path) {
  Error e;
  e.kind = Io;
  e.os_error = os_err;
  e.detail = std::move(path);
  return e;
}

const char* to_string(Error::Kind kind) noexcept {
  switch (kind) {
    case Error::Misaligned:
      return "Misaligned";
    case Error::Decode:
      return "Decode";
    case Error::InvalidMagic:
      return "InvalidMagic";
    case Error::UnsupportedVersion:
      return "UnsupportedVersion";
    case Error::HeaderChecksumMismatch:
      return "HeaderChecksumMismatch";
    case Error::LengthMismatch:
      return "LengthMismatch";
    case Error::BodyChecksumMismatch:
      return "BodyChecksumMismatch";
    case Error::Encode:
      return "Encode";
    case Error::Io:
      return "Io";
  }
  return "?";
}

std::string to_string(const Error& e) {
  using std::to_string;
  switch (e.kind) {
    case Error::Misaligned:
      return "model buffer is not aligned to " + to_string(e.required_alignment) + " bytes";
    case Error::Decode:
      return "model container cannot be decoded: " + error::to_string(e.decode);
    case Error::InvalidMagic:
      return "not a model container (bad magic)";
    case Error::UnsupportedVersion:
      // The 7 is part of the string, not read from kContainerVersion, so the two must be changed
      // together.
      return "unsupported container version " + to_string(e.found_version) + " (expected 7)";
    case Error::HeaderChecksumMismatch:
      return "header checksum mismatch";
    case Error::LengthMismatch:
      return "container length mismatch: expected " + to_string(e.expected_length) + " bytes, got " +
             to_string(e.actual_length);
    case Error::BodyChecksumMismatch:
      return "body checksum mismatch";
    case Error::Encode:
      return "encode error: " + e.detail;
    case Error::Io:
      return "I/O error " + to_string(e.os_error) + " on " + e.detail;
  }
  return "?";
}

}  // namespace zelmodel::error
