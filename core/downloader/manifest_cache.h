#pragma once
// The manifest at hand: one process-wide entry in memory, one cache file
// ".manifest-cache.json" per download directory, and a conditional GET of
// "manifest.json" when neither is fresh.
//
// Entries are immutable and shared: the in-memory slot holds one reference and
// every caller that received an entry another, so replacing the slot never
// disturbs a caller still reading the previous entry. One mutex serialises
// every lookup of the process for its whole length, network exchange and
// cache-file write included.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "downloader/error.h"
#include "downloader/https_client.h"
#include "downloader/manifest.h"

namespace zel_model_downloader {

inline constexpr char kManifestCacheFileName[] = ".manifest-cache.json";

// The largest manifest body accepted, and the largest cache file read: the
// manifest and room for the other fields, an entity tag as long as the
// longest header libcurl passes on (100 KiB) escaped included. A larger file
// counts as absent.
inline constexpr std::uint64_t kMaxManifestBytes = 10 * 1024 * 1024;
inline constexpr std::uint64_t kMaxCacheFileBytes = kMaxManifestBytes + 256 * 1024;

struct CachedManifest {
  std::uint64_t fetched_at = 0;     // arrival of the response, seconds since the Unix epoch
  std::uint64_t max_age = 0;        // seconds after fetched_at it stays fresh; 0: never
  std::optional<std::string> etag;  // the server's entity tag, byte for byte
  Manifest manifest;

  // Fresh at `now` (seconds since the epoch): fetched_at <= now and
  // now - fetched_at < max_age, written so that no sum can overflow.
  bool is_fresh(std::uint64_t now) const { return fetched_at <= now && now - fetched_at < max_age; }

  bool operator==(const CachedManifest&) const = default;

  // A manifest for `download_dir`: the in-memory entry when fresh, else the
  // directory's cache file when fresh, else the server's answer (conditional
  // on the cache file's entity tag). `stale`, on a refresh, is the entry the
  // caller found wanting: it is never returned again, and an entry another
  // caller fetched after this call began is returned instead of asking the
  // server. Errors: ManifestDownload or ManifestParse; problems with the
  // cache file are never reported.
  static Result<std::shared_ptr<const CachedManifest>> get_or_download(
      const std::filesystem::path& download_dir, const std::shared_ptr<const CachedManifest>& stale,
      const Remote& remote);
};

// Testing only: empties the process-wide slot.
void clear_manifest_slot_for_testing();

}  // namespace zel_model_downloader
