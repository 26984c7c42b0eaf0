#pragma once
// The manifest at hand: one process-wide entry in memory, one cache file
// ".manifest-cache.json" per download directory, and a conditional GET of
// "manifest.json" when neither is fresh.
//
// Entries are immutable and shared: the in-memory slot holds one reference and
// every caller that received an entry another, so replacing the slot never
// disturbs a caller still reading the previous entry. One mutex serialises
// every lookup of the process for its whole length, network exchange and
// cache-file write included; a caller waiting for it asks its stop check
// every few milliseconds.
//
// A child made by fork() starts with a fresh, empty slot: a lookup of another
// thread of the parent may have held the mutex at the fork, and that thread
// does not exist in the child.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "downloader/cached_manifest.h"
#include "downloader/error.h"
#include "downloader/https_client.h"

namespace zel_model_downloader {

inline constexpr char kManifestCacheFileName[] = ".manifest-cache.json";

// The largest manifest body accepted, and the largest cache file read: the
// manifest and room for the other fields, an entity tag as long as the
// longest header libcurl passes on (100 KiB) escaped included. A larger file
// counts as absent.
inline constexpr std::uint64_t kMaxManifestBytes = 10 * 1024 * 1024;
inline constexpr std::uint64_t kMaxCacheFileBytes = kMaxManifestBytes + 256 * 1024;

// A manifest for `download_dir`: the in-memory entry when fresh, else the
// directory's cache file when fresh, else the server's answer (conditional on
// the cache file's entity tag). `stale`, on a refresh, is the entry the caller
// found wanting: it is never returned again, and an entry another caller
// fetched after this call began is returned instead of asking the server.
// Errors: ManifestDownload or ManifestParse; problems with the cache file are
// never reported. `stop` true ends the wait for the mutex and the request
// (ManifestDownload with kStoppedText).
Result<std::shared_ptr<const CachedManifest>> get_or_download_manifest(
    const std::filesystem::path& download_dir, const std::shared_ptr<const CachedManifest>& stale,
    const Remote& remote, const StopCheck& stop = StopCheck());

// Testing only: empties the process-wide slot.
void clear_manifest_slot_for_testing();

}  // namespace zel_model_downloader
