#pragma once
// A manifest as the downloader keeps it, in memory and in a download
// directory's cache file: the catalogue, when it arrived, how long it stays
// fresh, and the server's entity tag for asking whether it changed.

#include <cstdint>
#include <optional>
#include <string>

#include "downloader/manifest.h"

namespace zel_model_downloader {

struct CachedManifest {
  std::uint64_t fetched_at = 0;     // arrival of the response, seconds since the Unix epoch
  std::uint64_t max_age = 0;        // seconds after fetched_at it stays fresh; 0: never
  std::optional<std::string> etag;  // the server's entity tag, byte for byte
  Manifest manifest;

  // Fresh at `now` (seconds since the epoch): fetched_at <= now and
  // now - fetched_at < max_age, written so that no sum can overflow.
  bool is_fresh(std::uint64_t now) const { return fetched_at <= now && now - fetched_at < max_age; }

  bool operator==(const CachedManifest&) const = default;
};

}  // namespace zel_model_downloader
