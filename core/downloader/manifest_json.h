#pragma once
// The JSON forms of the manifest ("manifest.json") and of the cache file.
//
// Decoding is all or nothing and reads every record either as an object or as
// an array of its field values in declaration order. In an object, keys come
// in any order; unknown keys are skipped with their values at any depth,
// whatever their size (numbers beyond a double's range included); duplicates
// are refused; every field is required but `etag`. Inside the id and version
// maps a repeated key replaces the earlier value. Containers nest at most 128
// deep. Only whitespace may follow the value. Error texts name the line and
// column, and quote the input through quote_input.

#include <string>
#include <string_view>

#include "downloader/cached_manifest.h"
#include "downloader/error.h"
#include "downloader/manifest.h"

namespace zel_model_downloader {

inline constexpr int kJsonNestingLimit = 128;

// Errors are ManifestParse, carrying the reader's message.
Result<Manifest> decode_manifest(std::string_view json);
Result<CachedManifest> decode_cached_manifest(std::string_view json);

// Compact JSON with keys in declaration order and map keys in ascending byte
// order: {"fetched_at":..,"max_age":..,"etag":..,"manifest":{"models":{..}}}.
std::string encode_cached_manifest(const CachedManifest& entry);

}  // namespace zel_model_downloader
