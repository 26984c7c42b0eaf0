#pragma once
// The artifact server's catalogue: per model id, one entry per model-file
// format version ("v7"), each naming the file to fetch, the name to store it
// under and its SHA-256 checksum.
//
// Maps are ordered by key in ascending byte order (the order the cache file is
// written in); lookups compare keys exactly, letter case included. These are
// not the model container's records of the same names (`zelmodel::`).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "downloader/error.h"

namespace zel_model_downloader {

namespace manifest {

// One model file of one format version.
struct ModelMetadata {
  std::string file;      // path relative to the artifact base URL
  std::string filename;  // name in the download directory
  std::string checksum;  // SHA-256 of the file, hexadecimal

  bool operator==(const ModelMetadata&) const = default;
};

struct Model {
  // Version key ("v" and the format version in decimal) to entry. Keys of any
  // other form are kept but never match a lookup.
  std::map<std::string, ModelMetadata, std::less<>> versions;

  bool operator==(const Model&) const = default;
};

}  // namespace manifest

struct Manifest {
  std::map<std::string, manifest::Model, std::less<>> models;

  // The entry of `model_id` for the model-file format `version`. The pointer
  // (never null on success) lives as long as this manifest.
  Result<const manifest::ModelMetadata*> metadata_for_model(std::string_view model_id,
                                                            std::uint32_t version) const;

  bool operator==(const Manifest&) const = default;
};

}  // namespace zel_model_downloader
