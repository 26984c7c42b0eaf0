/*
 * Turns a model id into the path of its model file by running manifest lookup and file download in
 * order, each with one possible retry. The public overloads all end in the one taking a Remote,
 * which calls run() and flattens its typed Error to display text. One call asks for a manifest at
 * most three times and attempts at most two file downloads. No state outlives a call here.
 */
#include "downloader/download.h"

#include <zel.h>

#include <exception>
#include <memory>
#include <system_error>

#include "downloader/error.h"
#include "downloader/manifest_cache.h"
#include "downloader/model_file.h"

namespace zel_model_downloader {
namespace {

using Entry = std::shared_ptr<const CachedManifest>;

Result<std::filesystem::path> run(std::string_view model_id, const std::filesystem::path& download_dir,
                                  const Remote& remote, const StopCheck& stop) {
  // An empty StopCheck counts as never stopped; the test before the call keeps it from being
  // invoked.
  const auto stopped = [&stop] { return stop && stop(); };
  if (stopped()) return Error::manifest_download(kStoppedText);
  const std::uint32_t version = zel_get_compatible_model_version();
  // An empty path names no directory to create, so it skips this step and is passed on unchanged.
  if (!download_dir.empty()) {
    // Mode 0777 before the umask; an existing directory is fine.
    std::error_code ec;
    std::filesystem::create_directories(download_dir, ec);
    if (ec) return Error::io(ec.message());
  }

  Result<Entry> first = get_or_download_manifest(download_dir, nullptr, remote, stop);
  if (!first.ok()) return std::move(first).error();
  Entry in_use = first.value();
  Entry refreshed;  // held until the call ends, like the first entry
  Model model;
  if (auto found = in_use->manifest.metadata_for_model(model_id, version); found.ok()) {
    model = Model(*found.value());
  } else {
    if (stopped()) return Error::manifest_download(kStoppedText);
    // Passes the entry that lacked the model. If this request fails, its error replaces the
    // lookup's; if it succeeds, the second lookup's error is final.
    Result<Entry> again = get_or_download_manifest(download_dir, in_use, remote, stop);
    if (!again.ok()) return std::move(again).error();
    refreshed = again.value();
    auto refound = refreshed->manifest.metadata_for_model(model_id, version);
    if (!refound.ok()) return std::move(refound).error();
    model = Model(*refound.value());
    in_use = refreshed;
  }

  // From here on a stop is reported as a file download error; before the lookup succeeded it was a
  // manifest one.
  if (stopped()) return Error::model_file_download(kStoppedText);
  Result<std::filesystem::path> downloaded = model.download(download_dir, remote, stop);
  // Success is tested first, so a stop arriving after the file is complete does not discard the
  // path.
  if (downloaded.ok() || stopped()) return downloaded;

  // One more attempt, only if a refreshed manifest names something else.
  Result<Entry> latest = get_or_download_manifest(download_dir, in_use, remote, stop);
  // From here to the retry, every early return keeps the first download's error, since that is the
  // failure the caller needs to see.
  if (!latest.ok()) return downloaded;
  auto entry = latest.value()->manifest.metadata_for_model(model_id, version);
  if (!entry.ok()) return downloaded;
  const Model retry(*entry.value());
  // An equal entry would only repeat the same download: a checksum mismatch under an unchanged
  // entry is returned at once.
  if (retry == model || stopped()) return downloaded;
  return retry.download(download_dir, remote, stop);
}

}  // namespace

common::Result<std::filesystem::path, std::string> download_model(std::string_view model_id,
                                                                  const std::filesystem::path& download_dir) {
  return download_model(model_id, download_dir, Remote::built_in());
}

common::Result<std::filesystem::path, std::string> download_model(std::string_view model_id,
                                                                  const std::filesystem::path& download_dir,
                                                                  const StopCheck& stop) {
  return download_model(model_id, download_dir, Remote::built_in(), stop);
}

common::Result<std::filesystem::path, std::string> download_model(std::string_view model_id,
                                                                  const std::filesystem::path& download_dir,
                                                                  const Remote& remote,
                                                                  const StopCheck& stop) {
  try {
    Result<std::filesystem::path> result = run(model_id, download_dir, remote, stop);
    if (result.ok()) return std::move(result).value();
    return result.error().display();
  } catch (const std::exception& e) {
    // Out of memory, in practice: reported like any other failure instead of
    // unwinding into the caller's binding layer.
    return Error::io(e.what()).display();
  }
}

}  // namespace zel_model_downloader
