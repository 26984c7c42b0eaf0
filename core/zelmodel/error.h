#pragma once
// Errors of the model container reader.
//
// Every defect of a model file comes back from `Model::from_slice` as an
// `error::Error` value; nothing in the reader throws or stops the process for
// bad input. `Decode` carries a `DecodeErrorKind` naming the refused encoding.

#include <cstdint>
#include <string>

namespace zelmodel::error {

// Width of a variable-length integer, as a field expects it or as its prefix
// byte announces it (prefix 255 is reserved and has no width).
enum class IntegerWidth : std::uint8_t { U8, U16, U32, U64, U128, Reserved };

[[nodiscard]] const char* to_string(IntegerWidth width) noexcept;

// Why a primitive value or record could not be decoded. The tag is an
// unscoped enumeration inside the struct so that `DecodeErrorKind::Truncated`
// names a kind; the fields used by each kind are listed beside it.
struct DecodeErrorKind {
  enum Tag : std::uint8_t {
    Truncated,        // missing
    BadIntegerWidth,  // expected_width, found_width
    BadVariant,       // type_name, allowed_min, allowed_max, found
    BadUtf8,
    BadBool,      // byte
    BadDuration,  // seconds, nanoseconds
    TooLarge,
    Invalid,  // message
  };

  Tag tag = Truncated;
  std::uint64_t missing = 0;
  IntegerWidth expected_width = IntegerWidth::U8;
  IntegerWidth found_width = IntegerWidth::U8;
  const char* type_name = "";  // static storage
  std::uint64_t allowed_min = 0;
  std::uint64_t allowed_max = 0;
  std::uint64_t found = 0;
  std::uint8_t byte = 0;
  std::uint64_t seconds = 0;
  std::uint64_t nanoseconds = 0;
  const char* message = "";  // static storage

  static DecodeErrorKind truncated(std::uint64_t missing_bytes) noexcept;
  static DecodeErrorKind bad_integer_width(IntegerWidth expected, IntegerWidth found_width) noexcept;
  static DecodeErrorKind bad_variant(const char* name, std::uint64_t min, std::uint64_t max,
                                     std::uint64_t found_value) noexcept;
  static DecodeErrorKind bad_utf8() noexcept;
  static DecodeErrorKind bad_bool(std::uint8_t value) noexcept;
  static DecodeErrorKind bad_duration(std::uint64_t secs, std::uint64_t nanos) noexcept;
  static DecodeErrorKind too_large() noexcept;
  static DecodeErrorKind invalid(const char* fixed_message) noexcept;
};

[[nodiscard]] const char* to_string(DecodeErrorKind::Tag tag) noexcept;
[[nodiscard]] std::string to_string(const DecodeErrorKind& kind);
[[nodiscard]] bool operator==(const DecodeErrorKind& a, const DecodeErrorKind& b) noexcept;

// The error of the whole container reader. `Encode` and `Io` are never raised
// by the reader itself: `Io` belongs to file loaders built on top of it.
struct Error {
  enum Kind : std::uint8_t {
    Misaligned,  // required_alignment
    Decode,      // decode
    InvalidMagic,
    UnsupportedVersion,  // found_version
    HeaderChecksumMismatch,
    LengthMismatch,  // expected_length, actual_length
    BodyChecksumMismatch,
    Encode,  // detail
    Io,      // os_error, detail (the file path)
  };

  Kind kind = Decode;
  std::uint64_t required_alignment = 0;
  DecodeErrorKind decode{};
  std::uint32_t found_version = 0;
  std::uint64_t expected_length = 0;
  std::uint64_t actual_length = 0;
  int os_error = 0;
  std::string detail;

  static Error misaligned(std::uint64_t alignment);
  static Error decode_error(const DecodeErrorKind& kind);
  static Error invalid_magic();
  static Error unsupported_version(std::uint32_t found);
  static Error header_checksum_mismatch();
  static Error length_mismatch(std::uint64_t expected, std::uint64_t actual);
  static Error body_checksum_mismatch();
  static Error encode(std::string what);
  static Error io(int os_error, std::string path);
};

[[nodiscard]] const char* to_string(Error::Kind kind) noexcept;
// One line describing the error with its payload, for logs and exceptions.
[[nodiscard]] std::string to_string(const Error& error);

}  // namespace zelmodel::error
