/*
 * Loads, downloads and queries models through the C library and the downloader. Failures a caller
 * can cause come back as a ZelError in the Result, while a null handle after success or a failing
 * getter throws Panic. The created handle goes straight into Model, whose Handle member destroys
 * it.
 */
#include "sdk/model.h"

#include <filesystem>

#include "downloader/download.h"

namespace sdk {

Result<Model> Model::from_file(const std::string& utf8_path) {
  // c_str() would end at the first NUL, so "a\0b" would silently open "a".
  if (utf8_path.find('\0') != std::string::npos) return ZelError::from(ZelErrorCode_FilePathInvalid);
  ZelModelHandle* handle = nullptr;
  if (auto created = outcome_of(zel_model_create_from_file(&handle, utf8_path.c_str())); !created)
    return std::move(created).error();
  if (handle == nullptr) null_result();
  return Model(handle);
}

Result<std::string> Model::download(std::string_view model_id, const std::string& download_dir,
                                    const std::function<bool()>& stop) {
  // Checked before the downloader runs, so a rejected directory leaves nothing on disk.
  if (download_dir.find('\0') != std::string::npos) return ZelError::from(ZelErrorCode_FilePathInvalid);
  auto placed = zel_model_downloader::download_model(model_id, std::filesystem::path(download_dir), stop);
  if (placed.ok()) return placed.value().native();
  return ZelError::model_download(std::move(placed).error());
}

const char* Model::id() const noexcept { return zel_model_get_id(handle_.get()); }

std::uint32_t Model::optimal_sample_rate() const {
  std::uint32_t rate = 0;
  expect_success(zel_model_get_optimal_sample_rate(handle_.get(), &rate),
                 "zel_model_get_optimal_sample_rate");
  return rate;
}

std::size_t Model::optimal_block_size(std::uint32_t sample_rate) const {
  // The sdk:: qualifier is needed: inside the class the member of the same name hides the free
  // function.
  return sdk::optimal_block_size(handle_.get(), sample_rate);
}

std::size_t optimal_block_size(const ZelModelHandle* model, std::uint32_t sample_rate) {
  std::size_t block = 0;
  expect_success(zel_model_get_optimal_block_size(model, sample_rate, &block),
                 "zel_model_get_optimal_block_size");
  return block;
}

}  // namespace sdk
