#pragma once
// zelmodel::Model: a validated .zelmodel container, decoded without copying
// its weights.
//
// File layout (little-endian; H = header_len, M = metadata_len):
//
//   offset      size    field
//   0           2       header_len H (u16): header bytes after this field
//   2           5       magic 9D 4E 27 B3 5A
//   7           1..5    version (u32 varint), must be 7
//               1..9    body_len (u64 varint)
//               1..5    body_crc (u32 varint): CRC-32 of the body_len body bytes
//               1..5    header_crc (u32 varint): CRC-32 of offsets 2 .. (end of
//                       this field - minimal width of its value)
//               ..2+H   reserved, unchecked
//   2+H         4       metadata_len M (u32): first field of the body
//   6+H         M       metadata: id (String), MemoryRequirements,
//                       ModelNetwork, ModelMetadata; consumed exactly
//   6+H+M       P       padding to a multiple of 64 from the file start
//   6+H+M+P     rest    data region: f32 weights, read in place
//
// The file is exactly 2 + H + body_len bytes. Validation runs in a fixed
// order and reports the first failure (see from_slice).

#include <cstddef>
#include <span>
#include <string>

#include "zelmodel/metadata.h"
#include "zelmodel/network.h"
#include "zelmodel/result.h"

namespace zelmodel {

inline constexpr std::uint32_t kContainerVersion = 7;
inline constexpr std::size_t kContainerAlignment = 64;
inline constexpr std::uint8_t kContainerMagic[5] = {0x9D, 0x4E, 0x27, 0xB3, 0x5A};
inline constexpr const char* kTrailingBytes = "Trailing bytes in model container section";

// Move-only and immutable. Borrows the container bytes: they must stay valid,
// unmoved and unchanged while the model or anything built from it lives.
class Model {
 public:
  // Validates the whole container and decodes its metadata section. The
  // buffer must start on a 64-byte boundary. Checks, in order: alignment,
  // header framing, header fields, magic, version, header CRC, total length,
  // metadata framing, body CRC, padding, then the records. Never throws;
  // stops the process when called again from inside a decode on the same
  // thread, or when memory for the id or the network record runs out.
  static Result<Model> from_slice(std::span<const std::byte> bytes) noexcept;

  [[nodiscard]] const std::string& id() const noexcept { return id_; }
  [[nodiscard]] const MemoryRequirements& memory_requirements() const noexcept {
    return memory_requirements_;
  }
  [[nodiscard]] const ModelNetwork& network() const noexcept { return network_; }
  [[nodiscard]] const ModelMetadata& metadata() const noexcept { return metadata_; }

  Model(Model&&) noexcept = default;
  Model& operator=(Model&&) noexcept = default;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  ~Model() = default;

 private:
  Model() = default;

  ModelNetwork network_;
  std::string id_;
  ModelMetadata metadata_;
  MemoryRequirements memory_requirements_;
};

}  // namespace zelmodel
