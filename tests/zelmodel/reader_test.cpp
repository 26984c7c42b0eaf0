// Model::from_slice: framing, the order of validation, every error kind, the
// per-thread decode context and concurrent decoding.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>
#include <variant>

#include "zelmodel/container/deserialization/decode_context.h"
#include "zelmodel/container/deserialization/tensor_reference.h"
#include "zelmodel/container_bytes.h"
#include "zelmodel/model.h"

namespace {

using zelmodel::Model;
using zelmodel::container::deserialization::current_data_region;
using zelmodel::error::DecodeErrorKind;
using zelmodel::error::Error;
using zelmodel::error::IntegerWidth;
using zelmodel_test::AlignedBytes;
using zelmodel_test::Bytes;
using zelmodel_test::ContainerSpec;
using zelmodel_test::Writer;

// Builds containers from a spec, decodes them with Model::from_slice and compares the model or the
// error. Most rows of the framing table start from base() and change a field or two; file() then
// computes every CRC the row does not override, so decoding gets as far as the check under test.
// Rows with two faults pin which one is reported first. The other tests follow borrowed weights
// back into the buffer and check that the decode context is cleared after success, failure and
// unwinding, because a context still set stops the next decode on that thread.
Error decode_err(const DecodeErrorKind& k) { return Error::decode_error(k); }
Error trunc(std::uint64_t n) { return Error::decode_error(DecodeErrorKind::truncated(n)); }

void expect_same(const Error& got, const Error& want) {
  EXPECT_EQ(got.kind, want.kind) << zelmodel::error::to_string(got);
  // After a wrong kind the details belong to another error and would only add noise.
  if (got.kind != want.kind) return;
  switch (want.kind) {
    case Error::Misaligned:
      EXPECT_EQ(got.required_alignment, want.required_alignment);
      break;
    case Error::Decode:
      EXPECT_EQ(got.decode, want.decode) << zelmodel::error::to_string(got);
      break;
    case Error::UnsupportedVersion:
      EXPECT_EQ(got.found_version, want.found_version);
      break;
    case Error::LengthMismatch:
      EXPECT_EQ(got.expected_length, want.expected_length);
      EXPECT_EQ(got.actual_length, want.actual_length);
      break;
    // The remaining kinds, such as a checksum mismatch, are settled by the kind alone.
    default:
      break;
  }
}

// Metadata whose section ends exactly `extra` bytes past the records.
ContainerSpec spec_with(Bytes metadata) {
  ContainerSpec s;
  s.metadata = std::move(metadata);
  // Two floats give a data region of 8 bytes, the limit that the tensor row further down exceeds.
  s.data = {1.0f, 2.0f};
  return s;
}

// Every call returns a new spec, so a change in one row cannot reach another.
ContainerSpec base() { return spec_with(zelmodel_test::passthrough_metadata()); }

Bytes file(const ContainerSpec& s) { return zelmodel_test::build_container(s); }

struct FramingCase {
  const char* name;
  Bytes bytes;
  std::size_t misalign;
  std::optional<Error> error;  // nullopt: decodes
};

std::vector<FramingCase> framing_cases() {
  std::vector<FramingCase> cases;
  const Bytes good = file(base());
  cases.push_back({"valid", good, 0, std::nullopt});
  // An empty input would lack its two length bytes, but the address is checked first, and being a
  // multiple of 4 is not enough.
  cases.push_back({"misaligned by 4 before anything else", {}, 4, Error::misaligned(64)});
  cases.push_back({"misaligned valid file", good, 1, Error::misaligned(64)});
  cases.push_back({"empty", {}, 0, trunc(2)});
  cases.push_back({"one byte", {5}, 0, trunc(1)});
  // The length announces 20 header bytes and 2 follow, so 18 are lacking.
  cases.push_back({"header longer than file", {20, 0, 0x9D, 0x4E}, 0, trunc(18)});
  // A fifth magic byte is in the file but outside the announced header. Fields may be read only
  // within the header, so one byte is lacking.
  cases.push_back({"header of 4 with magic bytes", {4, 0, 0x9D, 0x4E, 0x27, 0xB3, 0x5A}, 0, trunc(1)});
  // Here the magic is complete and the version's first byte is lacking.
  cases.push_back({"header of magic only", {5, 0, 0x9D, 0x4E, 0x27, 0xB3, 0x5A}, 0, trunc(1)});
  {
    // Header ends inside body_crc's u32 form: version 7, body_len 9, then 252 + 1 byte.
    Writer w;
    // The header is 5 + 1 + 1 + 2 = 9 bytes. Prefix 252 needs four bytes and gets one, so three
    // are lacking.
    w.le(9, 2).raw({0x9D, 0x4E, 0x27, 0xB3, 0x5A}).u(7).u(9).raw({252, 1});
    cases.push_back({"header ends inside a field", w.out, 0, trunc(3)});
  }
  {
    // The version's prefix is refused before the wrong magic is looked at.
    Writer w;
    // The u64 form is also cut short by the header's end, so the width must be refused on the
    // prefix alone, before its value is read.
    w.le(9, 2).raw({1, 2, 3, 4, 5}).raw({253, 7, 0, 0, 0});
    cases.push_back({"version u64 prefix before magic", w.out, 0,
                     decode_err(DecodeErrorKind::bad_integer_width(IntegerWidth::U32, IntegerWidth::U64))});
  }
  {
    auto s = base();
    s.magic = {0x9D, 0x4E, 0x27, 0xB3, 0x5B};
    s.version = 8;
    cases.push_back({"bad magic wins over bad version", file(s), 0, Error::invalid_magic()});
  }
  {
    auto s = base();
    s.version = 6;
    cases.push_back({"version 6", file(s), 0, Error::unsupported_version(6)});
  }
  {
    auto s = base();
    s.version = 300;
    s.version_prefix = 251;
    cases.push_back({"version 300", file(s), 0, Error::unsupported_version(300)});
  }
  {
    auto s = base();
    s.version_prefix = 252;  // non-minimal but accepted
    cases.push_back({"version in u32 form", file(s), 0, std::nullopt});
  }
  {
    auto s = base();
    s.header_crc = 0x12345678;
    cases.push_back({"wrong header crc", file(s), 0, Error::header_checksum_mismatch()});
  }
  {
    auto s = base();
    // These bytes follow header_crc and are not covered by it. The body is found through the
    // header length, so a reader can step over them.
    s.reserved = {0xAA, 0xBB, 0xCC};
    cases.push_back({"reserved header bytes", file(s), 0, std::nullopt});
  }
  {
    auto s = base();
    // A body length that fits in one byte now takes nine. The body then starts later, and the
    // padding has to follow the real header size.
    s.body_len_prefix = 253;
    s.body_crc_prefix = 252;
    cases.push_back({"wide body_len and body_crc", file(s), 0, std::nullopt});
  }
  {
    auto s = base();
    s.trailing = {0};
    const Bytes b = file(s);
    // The header does not count the extra byte, so the expected length is one below the actual
    // one.
    cases.push_back({"one byte too long", b, 0, Error::length_mismatch(b.size() - 1, b.size())});
  }
  {
    auto s = base();
    s.body_crc = 1;  // keeps the header CRC consistent with the patched body_len below
    Bytes b = file(s);
    b.pop_back();
    // b has already lost its last byte, so b.size() + 1 is the length the header announces. The
    // body CRC is wrong too, but the length is checked first.
    cases.push_back({"one byte short", b, 0, Error::length_mismatch(b.size() + 1, b.size())});
  }
  {
    auto s = base();
    // 2^64 - 4 plus the two length bytes and the header would wrap round to a small number. The
    // sum must stop at UINT64_MAX, which is also what the error reports.
    s.body_len = UINT64_MAX - 3;
    const Bytes b = file(s);
    cases.push_back({"length sum wraps", b, 0, Error::length_mismatch(UINT64_MAX, b.size())});
  }
  {
    auto s = base();
    // metadata_len itself takes 4 bytes and only 3 are there.
    s.raw_body = Bytes{1, 2, 3};
    cases.push_back({"body shorter than metadata_len", file(s), 0, trunc(1)});
  }
  {
    auto s = base();
    s.raw_body = Bytes{};
    cases.push_back({"empty body", file(s), 0, trunc(4)});
  }
  {
    auto s = base();
    // metadata_len says 10 and three bytes follow, so 7 are lacking.
    s.raw_body = Bytes{10, 0, 0, 0, 1, 2, 3};
    s.body_crc = 0;  // the framing error comes before the body CRC
    cases.push_back({"metadata_len past the body", file(s), 0, trunc(7)});
  }
  {
    auto s = base();
    s.body_crc = 0xDEADBEEF;
    cases.push_back({"wrong body crc", file(s), 0, Error::body_checksum_mismatch()});
  }
  {
    // The CRC matches, the padding is cut short: reported after the CRC.
    auto s = base();
    s.data.clear();
    s.padding = 5;
    const Bytes b = file(s);
    // The header length is stored low byte first in the first two bytes.
    const std::size_t h = b[0] | (b[1] << 8);
    // The 6 is the two header length bytes plus the four of metadata_len. With h = 17 and 7
    // metadata bytes the sum is 30, so 34 bytes of padding are due; 5 are present and 29 are
    // lacking.
    const std::size_t want_pad = (64 - (6 + h + s.metadata.size()) % 64) % 64;
    cases.push_back({"padding cut short", b, 0, trunc(want_pad - 5)});
  }
  {
    auto s = base();
    // metadata_len and both CRCs include this byte, so only the check that the records use up the
    // whole section can find it.
    s.metadata.push_back(0);
    cases.push_back({"trailing metadata byte", file(s), 0,
                     decode_err(DecodeErrorKind::invalid(zelmodel::kTrailingBytes))});
  }
  {
    auto s = base();
    // Padding follows in the file, but the record reader must stop at the section's end and report
    // one byte lacking.
    s.metadata.pop_back();
    cases.push_back({"metadata cut in the kind", file(s), 0, trunc(1)});
  }
  {
    // The first index no network has.
    constexpr std::uint32_t kUnused = std::variant_size_v<zelmodel::ModelNetwork::Value>;
    Writer w;
    w.string("m").u(0).u(0).u(0).u(kUnused);
    // The variant's size is one past its last index, so the row keeps testing the first unused
    // index when a network is added.
    cases.push_back({"the first unused network index", file(spec_with(w.out)), 0,
                     decode_err(DecodeErrorKind::bad_variant("ModelNetwork", 0, kUnused - 1, kUnused))});
  }
  {
    Writer w;
    w.string("m").u(0).u(0).u(0).u(1).u(6);
    cases.push_back({"metadata index 6", file(spec_with(w.out)), 0,
                     decode_err(DecodeErrorKind::bad_variant("ModelMetadata", 0, 5, 6))});
  }
  {
    Writer w;
    // The length is right; the byte 0xFF cannot occur in UTF-8.
    w.varint(2).raw({0xFF, 0xFE}).u(0).u(0).u(0).u(1).u(4);
    cases.push_back({"id not UTF-8", file(spec_with(w.out)), 0, decode_err(DecodeErrorKind::bad_utf8())});
  }
  {
    Writer w;
    // 100 bytes are announced and the section holds one, so 99 are lacking, whatever follows the
    // section in the file.
    w.varint(100).raw({'a'});
    cases.push_back({"id longer than the section", file(spec_with(w.out)), 0, trunc(99)});
  }
  {
    Writer w;
    // Prefix 254 is refused for a u64 before any of the bytes after it are read.
    w.string("m").u(0).varint(5, 254);
    cases.push_back({"memory requirement u128 prefix", file(spec_with(w.out)), 0,
                     decode_err(DecodeErrorKind::bad_integer_width(IntegerWidth::U64, IntegerWidth::U128))});
  }
  {
    // A TitaNet whose mel filterbank points past the data region.
    Writer w;
    // The data region holds 8 bytes and the reference ends at 12. The message is spelled out below
    // instead of using the constant, so a change of its text shows up here.
    w.string("m").u(0).u(0).u(0).u(6).tensor(0, 12, 1, {1, 1, 1, 3}, {1, 1, 1, 1});
    cases.push_back({"tensor past the data region", file(spec_with(w.out)), 0,
                     decode_err(DecodeErrorKind::invalid("Tensor offsets outside of data region"))});
  }
  return cases;
}

TEST(Reader, FramingTable) {
  for (const auto& c : framing_cases()) {
    SCOPED_TRACE(c.name);
    const AlignedBytes buf(c.bytes, c.misalign);
    const auto result = Model::from_slice(buf.span());
    if (c.error) {
      ASSERT_FALSE(result.ok());
      expect_same(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result.ok()) << zelmodel::error::to_string(result.error());
    }
    // Checked after failed decodes as well, since an early return must also clear the context.
    EXPECT_FALSE(current_data_region().has_value()) << "decode context left behind";
  }
}

TEST(Reader, DecodedModelFields) {
  const Bytes b =
      file(spec_with(zelmodel_test::passthrough_metadata("voice-\xC3\xA9", 100, 70000, 1u << 30)));
  const AlignedBytes buf(b);
  auto result = Model::from_slice(buf.span());
  ASSERT_TRUE(result.ok()) << zelmodel::error::to_string(result.error());
  // Moves the model out, so result must not be read afterwards.
  const Model model = std::move(result).value();
  EXPECT_EQ(model.id(), "voice-\xC3\xA9");
  EXPECT_EQ(model.memory_requirements().state_bytes, 100u);
  EXPECT_EQ(model.memory_requirements().stack_bytes, 70000u);
  EXPECT_EQ(model.memory_requirements().heap_bytes, 1u << 30);
  EXPECT_EQ(model.network().kind(), zelmodel::NetworkKind::Passthrough);
  EXPECT_EQ(model.metadata().kind(), zelmodel::MetadataKind::DefaultEnhancement);
}

TEST(Reader, EmptyDataRegionAtExactBoundary) {
  // Choose the id length so that 6 + H + M is a multiple of 64: P = 0 and the
  // metadata section fills the body.
  for (std::size_t n = 0; n < 64; ++n) {
    auto s = spec_with(zelmodel_test::passthrough_metadata(std::string(n, 'x')));
    s.data.clear();
    const Bytes b = file(s);
    const std::size_t h = b[0] | (b[1] << 8);
    if ((6 + h + s.metadata.size()) % 64 != 0) continue;
    // With no padding and no data the file ends right after the metadata, so the data region
    // starts at the file's end and is empty.
    EXPECT_EQ(b.size(), 6 + h + s.metadata.size());
    const AlignedBytes buf(b);
    EXPECT_TRUE(Model::from_slice(buf.span()).ok());
    return;
  }
  // Without this the test would pass even if no length ever reached the decode.
  FAIL() << "no id length gives an exact boundary";
}

TEST(Reader, WeightsAreViewsIntoTheBuffer) {
  // The fields are written in the order the decoder reads them; a changed order or count shifts
  // everything that follows.
  Writer w;
  w.string("t").u(0).u(0).u(0).u(6);
  w.tensor(8, 16, 1, {1, 1, 1, 2}, {1, 1, 1, 1});  // mel_filterbank: elements 2 and 3
  w.u(0);                                          // encoder: num_blocks
  for (int i = 0; i < 5; ++i) w.tag(false);        // five empty Jasper slots
  auto conv = [&] { w.t1(0).tag(false); };
  auto norm = [&] { w.t1(0).t1(1).t1(2).t1(3); };
  // The comma operator runs the calls from left to right, so the bytes are appended in this order.
  conv(), norm(), conv(), norm(), conv();
  w.u(4);  // DefaultEnhancement
  auto s = spec_with(w.out);
  s.data = {0.5f, 1.5f, 2.5f, 3.5f};
  const Bytes b = file(s);
  // Must stay alive as long as result, whose weights point into it.
  const AlignedBytes buf(b);
  auto result = Model::from_slice(buf.span());
  ASSERT_TRUE(result.ok()) << zelmodel::error::to_string(result.error());
  const auto* titanet = result->network().get<zelmodel::TitaNetParams>();
  ASSERT_NE(titanet, nullptr);
  const auto& mel = titanet->mel_filterbank;
  const auto* region_end = buf.data() + b.size();
  const auto* first = reinterpret_cast<const std::uint8_t*>(mel.data());
  // The data region ends the file and is 16 bytes long, so a tensor starting at byte 8 begins 8
  // bytes before the end.
  EXPECT_EQ(first, region_end - 8);  // the last two elements of the file
  EXPECT_EQ(mel.len(), 2u);
  EXPECT_EQ(mel.data()[0], 2.5f);
  EXPECT_EQ(mel.data()[1], 3.5f);
  // This weight refers to element 0, so its address is the start of the data region, which the
  // padding puts on a 64-byte boundary.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(titanet->output_conv.weight.data()) % 64, 0u);
}

TEST(Reader, DecodesTwoContainersInARowOnOneThread) {
  const Bytes a = file(spec_with(zelmodel_test::passthrough_metadata("a")));
  const Bytes b = file(spec_with(zelmodel_test::passthrough_metadata("b")));
  const AlignedBytes ba(a), bb(b);
  // If this decode left its context set, the next one would stop the process.
  EXPECT_EQ(Model::from_slice(ba.span())->id(), "a");
  EXPECT_EQ(Model::from_slice(bb.span())->id(), "b");
}

TEST(Reader, ContextClearedWhenUnwinding) {
  using zelmodel::container::deserialization::DataRegion;
  using zelmodel::container::deserialization::DecodeContextGuard;
  static const std::uint8_t region[4] = {};
  try {
    DecodeContextGuard guard(DataRegion{region, 4});
    // Shows that the guard did set the region; otherwise finding none after the catch would prove
    // nothing.
    ASSERT_TRUE(current_data_region().has_value());
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(current_data_region().has_value());
}

// Every stop message of the reader, verbatim.
TEST(ReaderDeathTest, StopMessages) {
  const Bytes good = file(base());
  const AlignedBytes buf(good);
  // One byte at an aligned address is too short for the header length, which gives an error
  // result.
  const AlignedBytes bad(Bytes{1});
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* pattern;
  };
  const Case cases[] = {
      {"nested decode on one thread",
       [&] {
         using zelmodel::container::deserialization::DataRegion;
         using zelmodel::container::deserialization::DecodeContextGuard;
         // A region of length zero still counts as set, so the decode inside must stop.
         DecodeContextGuard outer(DataRegion{buf.data(), 0});
         (void)Model::from_slice(buf.span());
       },
       "^tensor decode context already in use\n"},
      {"value of an error result", [&] { (void)Model::from_slice(bad.span()).value(); },
       "^Result holds an error, not a value\n"},
      {"error of a value result", [&] { (void)Model::from_slice(buf.span()).error(); },
       "^Result holds a value, not an error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in a child process, so a stop or a context left set does not reach the next
    // case.
    EXPECT_DEATH(c.run(), c.pattern);
  }
}

TEST(Reader, ManyThreadsDecodeAtOnce) {
  // Each thread decodes its own container, with tensors, repeatedly; the
  // decode context of one thread never leaks into another.
  constexpr int kThreads = 4;
  std::vector<Bytes> files;
  for (int t = 0; t < kThreads; ++t) {
    Writer w;
    w.string("thread-" + std::to_string(t)).u(static_cast<std::uint64_t>(t)).u(0).u(0).u(6);
    // Thread t refers to element t, which holds the value t, and its state_bytes is t as well. A
    // region taken from another thread's file would still need the right element, so both numbers
    // are checked.
    w.tensor(4 * static_cast<std::uint64_t>(t), 4 * static_cast<std::uint64_t>(t) + 4, 1, {1, 1, 1, 1},
             {1, 1, 1, 1});
    w.u(0);
    for (int i = 0; i < 5; ++i) w.tag(false);
    auto conv = [&] { w.t1(0).tag(false); };
    auto norm = [&] { w.t1(0).t1(1).t1(2).t1(3); };
    conv(), norm(), conv(), norm(), conv();
    w.u(4);
    auto s = spec_with(w.out);
    s.data = {0.0f, 1.0f, 2.0f, 3.0f};
    files.push_back(file(s));
  }
  // Each thread writes only its own int, so no lock is needed. A vector of bool could pack several
  // flags into one byte and would race.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The files are only
    // read from here on.
    threads.emplace_back([&, t] {
      const AlignedBytes buf(files[static_cast<std::size_t>(t)]);
      for (int i = 0; i < 200; ++i) {
        const auto m = Model::from_slice(buf.span());
        // The checks run from left to right, so the model is touched only when the decode
        // succeeded.
        if (!m.ok() || m->memory_requirements().state_bytes != static_cast<std::size_t>(t) ||
            m->network().get<zelmodel::TitaNetParams>()->mel_filterbank.data()[0] != static_cast<float>(t)) {
          ++failures[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  // All threads must have ended before their counts are read.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << t;
}

}  // namespace
