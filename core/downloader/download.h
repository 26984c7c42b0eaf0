#pragma once
// Fetching a model by id: the one entry into the downloader.
//
// Asks the core library for the model-file format it reads, creates the
// download directory (and its parents), looks the model up in the cached
// manifest, and downloads and validates its file. A lookup that fails, or a
// download that fails, is retried once against a refreshed manifest (the
// download only when the refreshed entry differs). Runs on the calling thread
// and may block on the network; threads and processes may download into one
// directory at once.
//
// A stop check (https_client.h) ends a download early: it is asked before
// each step, while waiting for the manifest lock and at every progress step
// of each request. A stopped download fails with kStoppedText, makes no
// further request and leaves no staging file; a file already in place stays.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "downloader/https_client.h"

namespace zel_model_downloader {

// The path of the validated model file (`download_dir` joined with the
// entry's file name), or the display text of the error, from the artifact
// server this library was configured with.
common::Result<std::filesystem::path, std::string> download_model(std::string_view model_id,
                                                                  const std::filesystem::path& download_dir);

// The same, ended early when `stop` says so.
common::Result<std::filesystem::path, std::string> download_model(std::string_view model_id,
                                                                  const std::filesystem::path& download_dir,
                                                                  const StopCheck& stop);

// The same against `remote` (tests).
common::Result<std::filesystem::path, std::string> download_model(std::string_view model_id,
                                                                  const std::filesystem::path& download_dir,
                                                                  const Remote& remote,
                                                                  const StopCheck& stop = StopCheck());

}  // namespace zel_model_downloader
