#pragma once
// Test-only writer of container bytes: primitive encodings, tensor
// references, record bodies and whole .zelmodel files with every framing
// field overridable, plus 64-byte-aligned placement at a chosen offset.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/aligned.h"
#include "zelmodel/crc32.h"

namespace zelmodel_test {

using Bytes = std::vector<std::uint8_t>;

// Appends encoded values. Varints are minimal unless a width is forced
// through the prefix: 251 (u16), 252 (u32) or 253 (u64).
struct Writer {
  Bytes out;

  // Byte by byte: g++ 12 misreads range inserts here as overflows.
  Writer& raw(std::initializer_list<std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) out.push_back(b);
    return *this;
  }
  Writer& raw(const Bytes& bytes) {
    for (const std::uint8_t b : bytes) out.push_back(b);
    return *this;
  }
  Writer& le(std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Writer& varint(std::uint64_t v, int prefix = 0) {
    if (prefix == 0) prefix = v < 251 ? 0 : v <= 0xFFFF ? 251 : v <= 0xFFFFFFFF ? 252 : 253;
    if (prefix == 0) return le(v, 1);
    out.push_back(static_cast<std::uint8_t>(prefix));
    return le(v, prefix == 251 ? 2 : prefix == 252 ? 4 : 8);
  }
  Writer& u(std::uint64_t v) { return varint(v); }
  Writer& boolean(bool v) { return le(v ? 1 : 0, 1); }
  Writer& f32(float v) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    return le(bits, 4);
  }
  Writer& tag(bool present) { return le(present ? 1 : 0, 1); }
  Writer& string(const std::string& s) {
    varint(s.size());
    out.insert(out.end(), s.begin(), s.end());
    return *this;
  }
  Writer& duration(std::uint64_t secs, std::uint32_t nanos) { return varint(secs).varint(nanos); }
  Writer& pair(std::uint64_t a, std::uint64_t b) { return varint(a).varint(b); }
  // A tensor reference into the data region.
  Writer& tensor(std::uint64_t start, std::uint64_t end, std::uint64_t rank,
                 std::array<std::uint64_t, 4> shape, std::array<std::uint64_t, 4> strides) {
    varint(start).varint(end).varint(rank);
    for (auto d : shape) varint(d);
    for (auto s : strides) varint(s);
    return *this;
  }
  // A one-element rank-1 tensor at element `index` of the data region.
  Writer& t1(std::uint64_t index = 0) {
    return tensor(4 * index, 4 * index + 4, 1, {1, 1, 1, 1}, {1, 1, 1, 1});
  }
  std::size_t size() const { return out.size(); }
};

// Every framing field of a container, defaults giving a valid file.
struct ContainerSpec {
  Bytes metadata;
  std::vector<float> data;  // data region elements
  std::array<std::uint8_t, 5> magic{0x9D, 0x4E, 0x27, 0xB3, 0x5A};
  std::uint32_t version = 7;
  int version_prefix = 0, body_len_prefix = 0, body_crc_prefix = 0, header_crc_prefix = 0;
  Bytes reserved;                         // bytes after header_crc inside the header
  std::optional<std::uint64_t> body_len;  // default: the real body length
  std::optional<std::uint32_t> body_crc;
  std::optional<std::uint32_t> header_crc;
  std::optional<std::uint16_t> header_len;
  std::optional<std::uint32_t> metadata_len;
  std::optional<std::size_t> padding;  // default: to the next multiple of 64
  Bytes trailing;                      // appended after the body, not counted
  std::optional<Bytes> raw_body;       // replaces metadata_len, metadata, padding and data
};

inline Bytes build_container(const ContainerSpec& s) {
  // The header length depends on the varint widths, which depend on the body
  // length: compute the header once with a provisional body length, then fix.
  auto header_fields = [&](std::uint64_t body_len, std::uint32_t body_crc) {
    Writer w;
    w.raw({s.magic[0], s.magic[1], s.magic[2], s.magic[3], s.magic[4]});
    w.varint(s.version, s.version_prefix);
    w.varint(body_len, s.body_len_prefix);
    w.varint(body_crc, s.body_crc_prefix);
    return w.out;
  };
  // Padding depends on H, H on the body length's width: iterate until stable.
  std::size_t h = 0;
  Bytes body;
  for (int iter = 0; iter < 4; ++iter) {
    body.clear();
    Writer b;
    b.le(s.metadata_len.value_or(static_cast<std::uint32_t>(s.metadata.size())), 4);
    b.raw(s.metadata);
    const std::size_t before_pad = 2 + h + b.size();
    const std::size_t pad = s.padding.value_or((64 - before_pad % 64) % 64);
    b.out.resize(b.size() + pad, 0xEE);
    for (float f : s.data) b.f32(f);
    body = s.raw_body.value_or(b.out);
    const std::uint64_t body_len = s.body_len.value_or(body.size());
    const std::uint32_t body_crc = s.body_crc.value_or(zelmodel::crc32(body.data(), body.size()));
    Bytes fields = header_fields(body_len, body_crc);
    const std::uint32_t hcrc = s.header_crc.value_or(zelmodel::crc32(fields.data(), fields.size()));
    Writer hw;
    hw.raw(fields).varint(hcrc, s.header_crc_prefix).raw(s.reserved);
    const std::size_t new_h = hw.size();
    if (new_h == h && iter > 0) {
      Writer file;
      file.le(s.header_len.value_or(static_cast<std::uint16_t>(h)), 2);
      file.raw(hw.out).raw(body).raw(s.trailing);
      return file.out;
    }
    h = new_h;
  }
  return {};
}

// A copy of the bytes placed `misalign` bytes after a 64-byte boundary.
struct AlignedBytes {
  common::AlignedBlock block;
  std::size_t offset = 0;
  std::size_t size = 0;

  AlignedBytes(const Bytes& bytes, std::size_t misalign = 0)
      : block(common::AlignedBlock::zeroed(bytes.size() + misalign + 1)),
        offset(misalign),
        size(bytes.size()) {
    if (!bytes.empty()) std::memcpy(block.data() + offset, bytes.data(), bytes.size());
  }
  std::span<const std::byte> span() const { return {block.data() + offset, size}; }
  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(block.data() + offset); }
};

// Minimal metadata section: id, memory requirements, Passthrough network,
// DefaultEnhancement metadata.
inline Bytes passthrough_metadata(const std::string& id = "m", std::uint64_t state = 1,
                                  std::uint64_t stack = 2, std::uint64_t heap = 3) {
  Writer w;
  w.string(id).u(state).u(stack).u(heap).u(1).u(4);
  return w.out;
}

}  // namespace zelmodel_test
