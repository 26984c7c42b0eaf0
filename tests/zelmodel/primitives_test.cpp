// The container's primitive encodings and the tensor reference, byte by byte.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "zelmodel/container/deserialization/counting_reader.h"
#include "zelmodel/container/deserialization/decode_context.h"
#include "zelmodel/container/deserialization/tensor_reference.h"
#include "zelmodel/container_bytes.h"
#include "zelmodel/crc32.h"

namespace {

using zelmodel::container::deserialization::CountingReader;
using zelmodel::error::DecodeErrorKind;
using zelmodel::error::IntegerWidth;
using zelmodel_test::Bytes;

// Feeds short byte sequences to CountingReader, crc32 and decode_reference and compares the value,
// the bytes consumed or the exact failure. Both tables give every row a fresh reader, because a
// failed reader stays failed and would spoil the next row. The tensor tables install a
// DecodeContextGuard, whose region the start and end offsets are resolved against. With no region
// set, decode_reference takes its elements inline from the reader instead, so the last test first
// checks that none is left over.
enum class Op { U32, U64, Bool, F32Bits, OptTag, Variant3, String, Duration };

// In a row with an error the loop ignores value, extra and consumed, so they can stay at their
// defaults.
struct PrimitiveCase {
  const char* name;
  Op op;
  Bytes input;
  std::optional<DecodeErrorKind> error;  // nullopt: decodes
  std::uint64_t value = 0;               // the decoded value (seconds for Duration, length for String)
  std::uint64_t extra = 0;               // nanoseconds for Duration
  // Counts the prefix or length byte too, and may be less than the input: the row "string" has
  // five bytes and consumes four, leaving the 9 unread.
  std::size_t consumed = 0;
};

// n is how many bytes are lacking, not how many are there: {252, 1} needs four bytes after the
// prefix and has one, so n is 3.
DecodeErrorKind trunc(std::uint64_t n) { return DecodeErrorKind::truncated(n); }
// First the width the caller asked for, then the width the prefix announces: a u32 read that meets
// prefix 253 gives (U32, U64).
DecodeErrorKind width(IntegerWidth e, IntegerWidth f) { return DecodeErrorKind::bad_integer_width(e, f); }

TEST(Primitives, Table) {
  // In "duration carry" the nanoseconds are 0x59682F00 = 1,500,000,000, so one whole second moves
  // over: 1 s becomes 2 s and 500,000,000 ns remain. In the overflow row 0x3B9ACA00 is exactly one
  // second, which no longer fits on top of UINT64_MAX. The huge string announces 2^63 bytes with
  // one left, so 2^63 - 1 are lacking; the length must be compared with what remains before
  // anything is allocated or added to a pointer.
  const PrimitiveCase cases[] = {
      {"u32 one byte", Op::U32, {250}, {}, 250, 0, 1},
      {"u32 u16 form", Op::U32, {251, 0x34, 0x12}, {}, 0x1234, 0, 3},
      {"u32 non-minimal u16 form", Op::U32, {251, 7, 0}, {}, 7, 0, 3},
      {"u32 u32 form", Op::U32, {252, 1, 2, 3, 4}, {}, 0x04030201, 0, 5},
      {"u32 refuses u64 prefix",
       Op::U32,
       {253, 1, 0, 0, 0, 0, 0, 0, 0},
       width(IntegerWidth::U32, IntegerWidth::U64)},
      {"u32 refuses u128 prefix", Op::U32, {254}, width(IntegerWidth::U32, IntegerWidth::U128)},
      {"u32 refuses reserved prefix", Op::U32, {255}, width(IntegerWidth::U32, IntegerWidth::Reserved)},
      {"u32 empty", Op::U32, {}, trunc(1)},
      {"u32 u16 form cut", Op::U32, {251, 1}, trunc(1)},
      {"u32 u32 form cut", Op::U32, {252, 1}, trunc(3)},
      {"u64 u64 form", Op::U64, {253, 1, 0, 0, 0, 0, 0, 0, 0x80}, {}, 0x8000000000000001ULL, 0, 9},
      {"u64 refuses u128 prefix", Op::U64, {254, 0}, width(IntegerWidth::U64, IntegerWidth::U128)},
      {"u64 u64 form cut", Op::U64, {253, 1, 2}, trunc(6)},
      {"bool false", Op::Bool, {0}, {}, 0, 0, 1},
      {"bool true", Op::Bool, {1}, {}, 1, 0, 1},
      {"bool 2", Op::Bool, {2}, DecodeErrorKind::bad_bool(2)},
      {"bool empty", Op::Bool, {}, trunc(1)},
      {"f32", Op::F32Bits, {0, 0, 0x80, 0x3F}, {}, 0x3F800000, 0, 4},
      {"f32 two bytes", Op::F32Bits, {0, 0}, trunc(2)},
      {"optional absent", Op::OptTag, {0}, {}, 0, 0, 1},
      {"optional present", Op::OptTag, {1}, {}, 1, 0, 1},
      {"optional tag 2", Op::OptTag, {2}, DecodeErrorKind::bad_variant("Option<T>", 0, 1, 2)},
      {"variant last", Op::Variant3, {3}, {}, 3, 0, 1},
      {"variant above last", Op::Variant3, {4}, DecodeErrorKind::bad_variant("E", 0, 3, 4)},
      {"variant wide", Op::Variant3, {252, 0, 0, 0, 1}, DecodeErrorKind::bad_variant("E", 0, 3, 1u << 24)},
      {"string", Op::String, {3, 'a', 'b', 'c', 9}, {}, 3, 0, 4},
      {"string empty", Op::String, {0}, {}, 0, 0, 1},
      {"string two-byte utf8", Op::String, {2, 0xC3, 0xA9}, {}, 2, 0, 3},
      {"string four-byte utf8", Op::String, {4, 0xF0, 0x9F, 0x98, 0x80}, {}, 4, 0, 5},
      {"string too long", Op::String, {5, 'a', 'b'}, trunc(3)},
      {"string huge length",
       Op::String,
       {253, 0, 0, 0, 0, 0, 0, 0, 0x80, 'x'},
       trunc(0x8000000000000000ULL - 1)},
      {"string bad utf8", Op::String, {2, 0xC3, 0x28}, DecodeErrorKind::bad_utf8()},
      {"string overlong", Op::String, {2, 0xC0, 0x80}, DecodeErrorKind::bad_utf8()},
      {"string surrogate", Op::String, {3, 0xED, 0xA0, 0x80}, DecodeErrorKind::bad_utf8()},
      {"string above U+10FFFF", Op::String, {4, 0xF4, 0x90, 0x80, 0x80}, DecodeErrorKind::bad_utf8()},
      {"string cut sequence", Op::String, {1, 0xE2}, DecodeErrorKind::bad_utf8()},
      {"duration", Op::Duration, {2, 7}, {}, 2, 7, 2},
      {"duration carry", Op::Duration, {1, 252, 0x00, 0x2F, 0x68, 0x59}, {}, 2, 500'000'000, 6},
      {"duration carry overflows",
       Op::Duration,
       {253, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 252, 0x00, 0xCA, 0x9A, 0x3B},
       DecodeErrorKind::bad_duration(UINT64_MAX, 1'000'000'000)},
      {"duration u64 nanos refused", Op::Duration, {0, 253}, width(IntegerWidth::U32, IntegerWidth::U64)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingReader r(c.input.data(), c.input.size());
    std::uint64_t value = 0;
    std::uint64_t extra = 0;
    switch (c.op) {
      case Op::U32:
        value = r.u32();
        break;
      case Op::U64:
        value = r.u64();
        break;
      case Op::Bool:
        value = r.boolean();
        break;
      case Op::F32Bits: {
        const float f = r.f32();
        std::uint32_t bits = 0;
        // Comparing bits instead of floats makes the check exact; 0x3F800000 is 1.0f.
        std::memcpy(&bits, &f, 4);
        value = bits;
        break;
      }
      case Op::OptTag:
        // The error carries this name, and the row for a bad tag expects the same text.
        value = r.optional_tag("Option<T>");
        break;
      case Op::Variant3:
        // The 3 is the highest index accepted, not a count: 3 decodes and 4 is refused with the
        // range 0 to 3.
        value = r.variant("E", 3);
        break;
      case Op::String:
        // Only the byte length is compared here; the content has its own test below.
        value = r.string().size();
        break;
      case Op::Duration: {
        const auto d = r.duration();
        value = d.seconds;
        extra = d.nanoseconds;
        break;
      }
    }
    if (c.error) {
      // This has to be an ASSERT, since the next line dereferences the failure.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(*r.failure(), *c.error) << zelmodel::error::to_string(*r.failure());
    } else {
      // The streamed message is evaluated only when the assertion fails, so the failure is not
      // dereferenced on success.
      ASSERT_TRUE(r.ok()) << zelmodel::error::to_string(*r.failure());
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(extra, c.extra);
      // Catches a read that finds the right value but stops at the wrong place, which would shift
      // every field after it.
      EXPECT_EQ(r.consumed(), c.consumed);
    }
  }
}

// The byte 2 is no boolean, yet it counts as consumed. The reads after it return zero or an empty
// string and leave 5, 6 and 7 alone, so a decoder can read a whole record and test for failure
// once at the end.
TEST(Primitives, FirstFailureSticksAndLaterReadsDoNotMove) {
  const Bytes input{2, 5, 6, 7};
  CountingReader r(input.data(), input.size());
  EXPECT_FALSE(r.boolean());
  // A reader that went on after the failure would return 5 here.
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_EQ(r.string(), "");
  EXPECT_EQ(r.consumed(), 1u);
  EXPECT_EQ(*r.failure(), DecodeErrorKind::bad_bool(2));
}

TEST(Primitives, StringValueIsCopied) {
  // The length counts bytes, not characters: the accented letter takes two, so four characters
  // need a 5.
  const Bytes input{5, 'h', 0xC3, 0xA9, 'l', 'o'};
  CountingReader r(input.data(), input.size());
  EXPECT_EQ(r.string(), "h\xC3\xA9lo");
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Primitives, DurationToHops) {
  using zelmodel::Duration;
  // 0.03 s at 48000 samples per second is 1440 samples, and 1440 / 480 = 3 hops.
  EXPECT_EQ(zelmodel::duration_to_hops(Duration{0, 30'000'000}, 48000, 480), 3u);
  EXPECT_EQ(zelmodel::duration_to_hops(Duration{1, 0}, 16000, 256), 63u);  // 62.5 rounds away from zero
  EXPECT_EQ(zelmodel::duration_to_hops(Duration{0, 5'000'000}, 48000, 480), 1u);  // 0.5 -> 1
  // 192 samples over 480 is 0.4, which rounds down to no hop.
  EXPECT_EQ(zelmodel::duration_to_hops(Duration{0, 4'000'000}, 48000, 480), 0u);
  EXPECT_EQ(zelmodel::duration_to_hops(Duration{0, 0}, 48000, 0), 0u);  // 0/0 is NaN -> 0
  // A positive length over a hop of zero is infinite and is clamped to the largest size.
  EXPECT_EQ(zelmodel::duration_to_hops(Duration{1, 0}, 48000, 0), SIZE_MAX);
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma in
  // the braces.
  EXPECT_FLOAT_EQ((Duration{1, 500'000'000}.as_secs_f32()), 1.5f);
}

// ---- CRC-32 ----

std::uint32_t bitwise_crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  // For n = 0 this inverts the starting value to 0, which agrees with the empty input tested
  // below.
  return ~c;
}

TEST(Crc32, KnownValuesAndBitwiseReference) {
  const std::string check = "123456789";
  // 0xCBF43926 is the standard check value of CRC-32 for this string. It anchors the test outside
  // this code, so the two implementations cannot merely agree on the same mistake.
  EXPECT_EQ(zelmodel::crc32(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0xCBF43926u);
  // With length zero the pointer must not be read, so null is accepted.
  EXPECT_EQ(zelmodel::crc32(nullptr, 0), 0u);
  Bytes data(300);
  std::uint32_t x = 12345;
  // A fixed seed makes the bytes the same on every run. Unsigned arithmetic wraps, and the top
  // byte of each state is used.
  for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  // Every length around the 8-byte step and every start offset.
  for (std::size_t start = 0; start < 9; ++start) {
    for (std::size_t len = 0; len + start <= 40; ++len) {
      ASSERT_EQ(zelmodel::crc32(data.data() + start, len), bitwise_crc32(data.data() + start, len))
          << start << " " << len;
    }
  }
  EXPECT_EQ(zelmodel::crc32(data.data(), data.size()), bitwise_crc32(data.data(), data.size()));
  // The first CRC goes in as crc32 returned it, final inversion included, and the update carries
  // on from there: 123 + 177 covers all 300 bytes.
  const auto split = zelmodel::crc32_update(zelmodel::crc32(data.data(), 123), data.data() + 123, 177);
  EXPECT_EQ(split, zelmodel::crc32(data.data(), 300));
}

// ---- Tensor references ----

using zelmodel::container::deserialization::DataRegion;
using zelmodel::container::deserialization::decode_reference;
using zelmodel::container::deserialization::DecodeContextGuard;
namespace msg = zelmodel::container::deserialization;

// The row owns its encoded bytes because the reader only points into them.
struct TensorCase {
  const char* name;
  zelmodel_test::Writer ref;
  const char* invalid = nullptr;  // expected Invalid message; nullptr: decodes
  std::size_t len = 0;            // element count when it decodes
  // Counted in floats, not bytes: a start of 8 bytes is offset 2.
  std::size_t offset = 0;         // element offset into the region
};

TEST(TensorReference, InRegionTable) {
  using W = zelmodel_test::Writer;
  // 16 floats make 64 bytes, so an end of 64 is the last one accepted and 68 lies one element past
  // it.
  alignas(64) static float region[16] = {};
  // The furthest element, the sum of (dim - 1) * stride over the last rank slots, must be below
  // the element count. "stride past data" reaches 1 * 3 + 1 * 1 = 4 with only elements 0 to 3. In
  // "overflowing stride" 2 * 2^63 wraps to 0, and in "overflowing sum" UINT64_MAX + 1 does too, so
  // unchecked arithmetic would accept both.
  const TensorCase cases[] = {
      {"whole region", W().tensor(0, 64, 2, {1, 1, 4, 4}, {16, 16, 4, 1}), nullptr, 16, 0},
      {"offset view", W().tensor(8, 24, 1, {1, 1, 1, 4}, {4, 4, 4, 1}), nullptr, 4, 2},
      {"transposed strides", W().tensor(0, 24, 2, {1, 1, 3, 2}, {6, 6, 1, 3}), nullptr, 6, 0},
      {"leading slots kept as stored", W().tensor(0, 4, 1, {7, 8, 9, 1}, {0, 0, 0, 1}), nullptr, 1, 0},
      {"empty with zero dim", W().tensor(4, 4, 2, {1, 1, 0, 3}, {3, 3, 3, 1}), nullptr, 0, 1},
      {"empty without zero dim", W().tensor(4, 4, 1, {1, 1, 1, 1}, {1, 1, 1, 1}), msg::kShapeOutsideData},
      {"end before start", W().tensor(8, 4, 1, {1, 1, 1, 1}, {1, 1, 1, 1}), msg::kOffsetsOutsideRegion},
      {"end past region", W().tensor(0, 68, 1, {1, 1, 1, 17}, {1, 1, 1, 1}), msg::kOffsetsOutsideRegion},
      {"length not multiple of 4", W().tensor(0, 6, 1, {1, 1, 1, 1}, {1, 1, 1, 1}),
       msg::kByteLengthNotMultiple},
      {"misaligned start", W().tensor(2, 6, 1, {1, 1, 1, 1}, {1, 1, 1, 1}), msg::kNotAligned},
      {"rank 0", W().tensor(0, 4, 0, {1, 1, 1, 1}, {1, 1, 1, 1}), msg::kBadRank},
      {"rank 5", W().tensor(0, 4, 5, {1, 1, 1, 1}, {1, 1, 1, 1}), msg::kBadRank},
      {"shape past data", W().tensor(0, 16, 1, {1, 1, 1, 5}, {1, 1, 1, 1}), msg::kShapeOutsideData},
      {"stride past data", W().tensor(0, 16, 2, {1, 1, 2, 2}, {4, 4, 3, 1}), msg::kShapeOutsideData},
      {"overflowing stride", W().tensor(0, 16, 1, {1, 1, 1, 3}, {1, 1, 1, UINT64_MAX / 2 + 1}),
       msg::kShapeOutsideData},
      {"overflowing sum", W().tensor(0, 16, 2, {1, 1, 2, 2}, {1, 1, UINT64_MAX, 1}), msg::kShapeOutsideData},
      {"only last rank slots checked", W().tensor(0, 4, 1, {9, 9, 9, 1}, {99, 99, 99, 1}), nullptr, 1, 0},
  };
  // Stays set for the whole loop and is cleared on leaving the test.
  DecodeContextGuard guard(DataRegion{reinterpret_cast<const std::uint8_t*>(region), sizeof region});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingReader r(c.ref.out.data(), c.ref.out.size());
    const auto t = decode_reference(r);
    if (c.invalid) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(*r.failure(), DecodeErrorKind::invalid(c.invalid));
    } else {
      ASSERT_TRUE(r.ok()) << zelmodel::error::to_string(*r.failure());
      EXPECT_EQ(t.len(), c.len);
      EXPECT_EQ(t.data(), region + c.offset);  // a view, never a copy
      EXPECT_EQ(t.storage().kind(), tarvo::TensorStorage::Kind::Borrowed);
      // The whole reference must be used up, or the next field of a record would start in the
      // wrong place.
      EXPECT_EQ(r.remaining(), 0u);
    }
  }
}

TEST(TensorReference, FieldsAreKeptAsStored) {
  alignas(64) static float region[8] = {};
  DecodeContextGuard guard(DataRegion{reinterpret_cast<const std::uint8_t*>(region), sizeof region});
  // tensor() returns a reference to the temporary Writer; plain auto copies it before the
  // temporary is gone. Bytes 4 to 28 are six floats, as the shape 2 by 3 needs.
  const auto w = zelmodel_test::Writer().tensor(4, 28, 2, {1, 1, 2, 3}, {6, 6, 3, 1});
  CountingReader r(w.out.data(), w.out.size());
  const auto t = decode_reference(r);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(t.rank(), 2u);
  EXPECT_EQ(t.shape().slots, (std::array<std::size_t, 4>{1, 1, 2, 3}));
  EXPECT_EQ(t.strides().slots, (std::array<std::size_t, 4>{6, 6, 3, 1}));
  EXPECT_EQ(t.len(), 6u);
}

TEST(TensorReference, InlineWithoutRegion) {
  ASSERT_FALSE(zelmodel::container::deserialization::current_data_region());
  // 3 elements inline, then rank 1, shape (1,1,1,3), strides (3,3,3,1); the
  // buffer is 4-aligned at the element bytes (1 count byte + 3 padding first).
  alignas(16) std::uint8_t buf[64] = {};
  zelmodel_test::Writer w;
  // The three filler bytes put the count at buf + 3 and so the first float at buf + 4, a multiple
  // of 4.
  w.raw({0, 0, 0}).u(3).f32(1.0f).f32(2.0f).f32(3.0f).u(1);
  for (auto d : {1, 1, 1, 3}) w.u(static_cast<std::uint64_t>(d));
  for (auto s : {3, 3, 3, 1}) w.u(static_cast<std::uint64_t>(s));
  std::memcpy(buf, w.out.data(), w.out.size());
  CountingReader r(buf + 3, w.out.size() - 3);
  const auto t = decode_reference(r);
  ASSERT_TRUE(r.ok()) << zelmodel::error::to_string(*r.failure());
  EXPECT_EQ(t.len(), 3u);
  // Inline elements are borrowed as well, so the input must outlive the tensor.
  EXPECT_EQ(static_cast<const void*>(t.data()), static_cast<const void*>(buf + 4));
  EXPECT_EQ(t.data()[2], 3.0f);
  EXPECT_EQ(r.remaining(), 0u);

  struct InlineCase {
    const char* name;
    Bytes input;
    DecodeErrorKind error;
  };
  // 2^62 elements of 4 bytes are 2^64 bytes, which does not fit in 64 bits, so the count is
  // refused as too large instead of wrapping to 0. In the second row two elements need 8 bytes and
  // 5 are there, so 3 are lacking.
  const InlineCase errors[] = {
      {"count 2^62", zelmodel_test::Writer().varint(std::uint64_t{1} << 62).out,
       DecodeErrorKind::too_large()},
      {"elements missing", {2, 0, 0, 0, 0, 0}, trunc(3)},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.name);
    CountingReader er(c.input.data(), c.input.size());
    (void)decode_reference(er);
    ASSERT_FALSE(er.ok());
    EXPECT_EQ(*er.failure(), c.error);
  }
  // Inline elements at an address that is not a multiple of 4.
  const Bytes odd{1, 0, 0, 0, 0};
  // The fixed alignment guarantees that obuf + 1 is misaligned; a plain vector address would leave
  // that to the allocator.
  alignas(8) std::uint8_t obuf[16] = {};
  std::memcpy(obuf, odd.data(), odd.size());
  CountingReader orr(obuf, odd.size());  // elements start at obuf + 1
  (void)decode_reference(orr);
  ASSERT_FALSE(orr.ok());
  EXPECT_EQ(*orr.failure(), DecodeErrorKind::invalid(msg::kNotAligned));
}

}  // namespace
