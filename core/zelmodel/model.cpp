#include "zelmodel/model.h"

#include <cstring>

#include "common/checked.h"
#include "zelmodel/container/deserialization/counting_reader.h"
#include "zelmodel/container/deserialization/decode_context.h"
#include "zelmodel/container/deserialization/records.h"
#include "zelmodel/crc32.h"

namespace zelmodel {

using container::deserialization::CountingReader;
using container::deserialization::DataRegion;
using container::deserialization::DecodeContextGuard;
using error::DecodeErrorKind;
using error::Error;

namespace {

Error truncated(std::uint64_t missing) { return Error::decode_error(DecodeErrorKind::truncated(missing)); }

// Bytes of the shortest varint that holds v.
std::size_t minimal_varint_len(std::uint32_t v) noexcept {
  if (v < 251) return 1;
  if (v <= 0xFFFF) return 3;
  return 5;
}

}  // namespace

Result<Model> Model::from_slice(std::span<const std::byte> bytes) noexcept {
  const auto* file = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t length = bytes.size();

  // 1. Alignment, before the length is looked at.
  if (reinterpret_cast<std::uintptr_t>(file) % kContainerAlignment != 0)
    return Error::misaligned(kContainerAlignment);
  // 2-4. Header framing.
  if (length < 2) return truncated(2 - length);
  const std::size_t h = static_cast<std::size_t>(file[0]) | (static_cast<std::size_t>(file[1]) << 8);
  if (h > length - 2) return truncated(h - (length - 2));
  if (h < 5) return truncated(5 - h);

  // 5. Header fields, all decoded before the magic is compared.
  CountingReader header(file + 7, h - 5);
  const std::uint32_t version = header.u32();
  const std::uint64_t body_len = header.u64();
  const std::uint32_t body_crc = header.u32();
  const std::uint32_t header_crc = header.u32();
  if (!header.ok()) return Error::decode_error(*header.failure());
  // 6-7.
  if (std::memcmp(file + 2, kContainerMagic, sizeof kContainerMagic) != 0) return Error::invalid_magic();
  if (version != kContainerVersion) return Error::unsupported_version(version);
  // 8. The CRC covers the magic and the fields up to header_crc; measuring the
  // end by the minimal width keeps the range fixed however header_crc is
  // written.
  const std::size_t header_crc_end = 7 + header.consumed();
  const std::size_t covered = header_crc_end - minimal_varint_len(header_crc) - 2;
  if (crc32(file + 2, covered) != header_crc) return Error::header_checksum_mismatch();
  // 9. Total length; a sum that wraps is a mismatch.
  const auto expected = common::checked_add<std::uint64_t>(2 + h, body_len);
  if (!expected || *expected != length) {
    return Error::length_mismatch(expected.value_or(UINT64_MAX), length);
  }

  // 10-11. Metadata framing; body_len now equals length - 2 - h.
  const std::size_t body = 2 + h;
  if (body_len < 4) return truncated(4 - body_len);
  std::uint32_t m = 0;
  std::memcpy(&m, file + body, 4);
  if (m > body_len - 4) return truncated(m - (body_len - 4));
  // 12.
  if (crc32(file + body, static_cast<std::size_t>(body_len)) != body_crc)
    return Error::body_checksum_mismatch();
  // 13. Padding to a 64-byte boundary of the file.
  const std::size_t metadata = body + 4;
  const std::size_t p = (kContainerAlignment - (metadata + m) % kContainerAlignment) % kContainerAlignment;
  const std::size_t after_metadata = static_cast<std::size_t>(body_len) - 4 - m;
  if (p > after_metadata) return truncated(p - after_metadata);

  // 14-16. Decode the metadata section with the data region registered; the
  // guard clears it on every way out.
  Model model;
  std::size_t consumed = 0;
  {
    DecodeContextGuard guard(DataRegion{file + metadata + m + p, after_metadata - p});
    CountingReader r(file + metadata, m);
    model.id_ = r.string();
    container::deserialization::decode(r, model.memory_requirements_);
    if (!r.ok()) return Error::decode_error(*r.failure());
    auto network = ModelNetwork::decode(r);
    if (!network) return network.error();
    model.network_ = std::move(network).value();
    container::deserialization::decode(r, model.metadata_);
    if (!r.ok()) return Error::decode_error(*r.failure());
    consumed = r.consumed();
  }
  // 17.
  if (consumed < m) return Error::decode_error(DecodeErrorKind::invalid(kTrailingBytes));
  return model;
}

}  // namespace zelmodel
