#pragma once
// Builds small .zelmodel containers byte by byte for tests that must not depend on the Python
// writer: the framing (header, CRC-32s, padding) and the records a Passthrough model needs.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace test_container {

using Bytes = std::vector<std::uint8_t>;

inline std::uint32_t crc32(const Bytes& bytes, std::size_t begin, std::size_t end) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = begin; i < end; ++i) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline void varint(Bytes& out, std::uint64_t v) {
  auto le = [&](std::uint64_t x, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  };
  if (v < 251) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xFFFFu) {
    out.push_back(251);
    le(v, 2);
  } else if (v <= 0xFFFFFFFFu) {
    out.push_back(252);
    le(v, 4);
  } else {
    out.push_back(253);
    le(v, 8);
  }
}

inline void f32(Bytes& out, float v) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &v, 4);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

inline void string(Bytes& out, const std::string& s) {
  varint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

struct Stft {
  std::uint32_t sample_rate = 48000;
  std::uint64_t fft_size = 960;
  std::uint64_t window_size = 960;
  std::uint64_t hop_size = 480;
};

inline void stft(Bytes& out, const Stft& s) {
  varint(out, s.sample_rate);
  varint(out, s.fft_size);
  varint(out, s.window_size);
  varint(out, 0);  // Hann
  varint(out, 0);  // periodic
  varint(out, s.hop_size);
}

// Metadata records (enumeration index first).
inline Bytes default_enhancement() { return {4}; }

inline Bytes enhancement(const Stft& s, std::uint64_t lookahead = 0) {
  Bytes out{0};
  stft(out, s);
  varint(out, lookahead);
  out.insert(out.end(), {0, 0, 0, 0});  // no level, factor, vad config, mixer config
  return out;
}

inline Bytes tse_enhancement(const Stft& s) {
  Bytes out{1};
  stft(out, s);
  varint(out, 0);  // lookahead
  varint(out, 7);  // voiceprint id
  out.insert(out.end(), {0, 0, 0, 0});
  return out;
}

inline Bytes vad(const Stft& s) {
  Bytes out{2};
  stft(out, s);
  varint(out, 0);
  f32(out, 0.5f);
  varint(out, 0);
  varint(out, 0);  // minimum speech 0 s
  varint(out, 0);
  varint(out, 30000000);  // hold 0.03 s
  return out;
}

inline Bytes analysis(const Stft& s, std::uint64_t max_frames, std::uint64_t min_frames) {
  Bytes out{3};
  stft(out, s);
  varint(out, max_frames);
  varint(out, min_frames);
  f32(out, 0.2f);
  f32(out, 0.3f);
  f32(out, 0.5f);
  out.push_back(0);  // no streaming config
  return out;
}

inline Bytes enrollment(const Stft& s, std::uint64_t frames) {
  Bytes out{5};
  stft(out, s);
  varint(out, frames);
  varint(out, 1);
  varint(out, 2);
  varint(out, 3);
  return out;
}

struct Spec {
  std::string id = "test-model";
  std::uint64_t state_bytes = 0;
  std::uint64_t stack_bytes = 0;
  std::uint64_t heap_bytes = 0;
  Bytes network = {1};  // Passthrough
  Bytes metadata = default_enhancement();
  std::uint32_t version = 7;
};

// The whole container: header, body (metadata length, metadata, padding, empty data region).
inline Bytes build(const Spec& spec) {
  Bytes meta;
  string(meta, spec.id);
  varint(meta, spec.state_bytes);
  varint(meta, spec.stack_bytes);
  varint(meta, spec.heap_bytes);
  meta.insert(meta.end(), spec.network.begin(), spec.network.end());
  meta.insert(meta.end(), spec.metadata.begin(), spec.metadata.end());

  // The header length depends on the body length only through varint widths, so build the
  // header fields first and then pad the body to put the data region on a 64-byte boundary.
  auto header_with = [&](std::uint64_t body_len, std::uint32_t body_crc) {
    Bytes h = {0, 0, 0x9D, 0x4E, 0x27, 0xB3, 0x5A};
    varint(h, spec.version);
    varint(h, body_len);
    varint(h, body_crc);
    const std::uint32_t header_crc = crc32(h, 2, h.size());
    varint(h, header_crc);
    const auto hl = static_cast<std::uint16_t>(h.size() - 2);
    h[0] = static_cast<std::uint8_t>(hl);
    h[1] = static_cast<std::uint8_t>(hl >> 8);
    return h;
  };
  Bytes base;
  const auto m = static_cast<std::uint32_t>(meta.size());
  for (int i = 0; i < 4; ++i) base.push_back(static_cast<std::uint8_t>(m >> (8 * i)));
  base.insert(base.end(), meta.begin(), meta.end());
  // The header's size depends on the body (length and CRC widths): try paddings until the
  // data region (empty here) starts on a 64-byte boundary.
  for (std::size_t pad = 0; pad < 128; ++pad) {
    Bytes body = base;
    body.resize(base.size() + pad, 0);
    const Bytes header = header_with(body.size(), crc32(body, 0, body.size()));
    if ((header.size() + body.size()) % 64 != 0) continue;
    Bytes file = header;
    file.insert(file.end(), body.begin(), body.end());
    return file;
  }
  return {};
}

}  // namespace test_container
