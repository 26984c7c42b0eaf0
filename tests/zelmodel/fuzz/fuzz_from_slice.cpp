// libFuzzer entry over Model::from_slice.
//
// The first input byte picks the mode. Even: the rest of the input is the
// container itself, which exercises the framing checks. Odd: the rest is a
// metadata section, wrapped here in a container with valid framing and CRCs
// and a data region of (byte >> 1) × 16 bytes, so that mutations reach the
// record decoders instead of stopping at a checksum. Either way the bytes sit
// on a 64-byte boundary; bad input must come back as an error value, the
// sanitizers catch any read outside the buffer, and every decoded weight must
// lie inside it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/aligned.h"
#include "common/stop.h"
#include "zelmodel/container/deserialization/decode_context.h"
#include "zelmodel/crc32.h"
#include "zelmodel/model.h"
#include "zelmodel/tensor_walk.h"

namespace {

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  std::size_t n = 0;
  if (v < 251) {
    out.push_back(static_cast<std::uint8_t>(v));
    return;
  }
  if (v <= 0xFFFF) {
    out.push_back(251);
    n = 2;
  } else if (v <= 0xFFFFFFFF) {
    out.push_back(252);
    n = 4;
  } else {
    out.push_back(253);
    n = 8;
  }
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A valid container around `metadata` with a data region of `data_len` bytes.
std::vector<std::uint8_t> wrap(const std::uint8_t* metadata, std::size_t m, std::size_t data_len) {
  for (std::size_t h = 5; h < 64; ++h) {
    const std::size_t pad = (64 - (6 + h + m) % 64) % 64;
    std::vector<std::uint8_t> body(4 + m + pad + data_len, 0);
    const auto m32 = static_cast<std::uint32_t>(m);
    std::memcpy(body.data(), &m32, 4);
    if (m > 0) std::memcpy(body.data() + 4, metadata, m);
    for (std::size_t i = 0; i < data_len; ++i) body[4 + m + pad + i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> header{0x9D, 0x4E, 0x27, 0xB3, 0x5A};
    put_varint(header, 7);
    put_varint(header, body.size());
    put_varint(header, zelmodel::crc32(body.data(), body.size()));
    put_varint(header, zelmodel::crc32(header.data(), header.size()));
    if (header.size() != h) continue;
    std::vector<std::uint8_t> file{static_cast<std::uint8_t>(h), 0};
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), body.begin(), body.end());
    return file;
  }
  return {};
}

// The tensor's span lies in the buffer, and the furthest element its shape
// addresses lies inside that span.
void check_inside(const zelmodel::Tensor& t, const std::uint8_t* begin, const std::uint8_t* end) {
  if (t.storage().kind() != tarvo::TensorStorage::Kind::Borrowed) common::stop("decoded tensor not borrowed");
  if (t.rank() < 1 || t.rank() > 4) common::stop("decoded tensor rank out of range");
  const auto* first = static_cast<const std::uint8_t*>(static_cast<const void*>(t.data()));
  if (first < begin || first > end || static_cast<std::size_t>(end - first) / 4 < t.len()) {
    common::stop("decoded tensor outside the buffer");
  }
  std::size_t last = 0;
  for (std::size_t d = 0; d < t.rank(); ++d) {
    if (t.dim(d) == 0) return;
    last += (t.dim(d) - 1) * t.stride(d);  // bounded: the decoder refused overflowing shapes
  }
  if (last >= t.len()) common::stop("decoded tensor shape outside its data");
  (void)t.at(last);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::vector<std::uint8_t> bytes;
  if (mode & 1) {
    if (size - 1 > 0xFFFFFFFF) return 0;
    bytes = wrap(data + 1, size - 1, static_cast<std::size_t>(mode >> 1) * 16);
  } else {
    bytes.assign(data + 1, data + size);
  }
  auto block = common::AlignedBlock::zeroed(bytes.empty() ? 1 : bytes.size());
  if (!bytes.empty()) std::memcpy(block.data(), bytes.data(), bytes.size());
  const auto result = zelmodel::Model::from_slice({block.data(), bytes.size()});
  if (zelmodel::container::deserialization::current_data_region()) common::stop("decode context left set");
  if (!result.ok()) {
    (void)zelmodel::error::to_string(result.error());
    return 0;
  }
  const auto& model = *result;
  const auto* begin = static_cast<const std::uint8_t*>(static_cast<const void*>(block.data()));
  const auto* end = begin + bytes.size();
  (void)model.metadata().optimal_block_size(44100);
  (void)model.metadata().lookahead();
  zelmodel_test::for_each_tensor(model.network(),
                                 [&](const zelmodel::Tensor& t) { check_inside(t, begin, end); });
  return 0;
}
