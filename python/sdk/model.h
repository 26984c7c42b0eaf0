#pragma once
// sdk::Model: one loaded model file behind its C handle.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sdk/error.h"
#include "sdk/handle.h"
#include "zel.h"

namespace sdk {

class Model {
 public:
  // Loads and validates the file at `utf8_path` (UTF-8 text). A path containing NUL cannot
  // reach the C function and gives FilePathInvalid.
  [[nodiscard]] static Result<Model> from_file(const std::string& utf8_path);

  // Fetches the model `model_id` into the directory `download_dir` (its file-system bytes; created
  // with its parents) through the model downloader: the placed file's path (its file-system
  // bytes), or ModelDownload with the downloader's text; a directory containing NUL gives
  // FilePathInvalid before any file operation. Runs on the calling thread and may block on the
  // network. `stop`, asked on the calling thread before each step and at least about once a
  // second while one runs, ends the download early when it returns true: it fails with
  // ModelDownload, and no partial file is left.
  [[nodiscard]] static Result<std::string> download(std::string_view model_id,
                                                    const std::string& download_dir,
                                                    const std::function<bool()>& stop = {});

  [[nodiscard]] const ZelModelHandle* handle() const noexcept { return handle_.get(); }

  // The id bytes as the library keeps them (NUL-terminated), or null.
  [[nodiscard]] const char* id() const noexcept;
  // Native sample rate in Hz; a failing getter is a broken invariant (Panic).
  [[nodiscard]] std::uint32_t optimal_sample_rate() const;
  // Block size of one hop at `sample_rate`; any rate is accepted (0 gives 0).
  [[nodiscard]] std::size_t optimal_block_size(std::uint32_t sample_rate) const;

 private:
  explicit Model(ZelModelHandle* handle) noexcept : handle_(handle) {}
  Handle<ZelModelHandle, zel_model_destroy> handle_;
};

// The same two getters for a borrowed handle (the file analyzer asks its model without the GIL).
[[nodiscard]] std::size_t optimal_block_size(const ZelModelHandle* model, std::uint32_t sample_rate);

}  // namespace sdk
