#include "capi/model_handle.h"

#include <string_view>
#include <utility>

#include "capi/file_mapping.h"
#include "common/checked.h"
#include "common/utf8.h"

namespace zel {

common::Result<std::unique_ptr<ZelModelHandle>, ZelErrorCode> make_model_handle(
    std::shared_ptr<const DecodedModel> storage) noexcept {
  const std::string& id = storage->model().id();
  // The id is handed out as a C string: an embedded NUL would silently cut it.
  if (id.find('\0') != std::string::npos) return ZelErrorCode{ZelErrorCode_ModelInvalid};
  auto handle = std::make_unique<ZelModelHandle>();
  handle->id = id;
  handle->storage = std::move(storage);
  return handle;
}

namespace {

common::Result<std::unique_ptr<ZelModelHandle>, ZelErrorCode> to_handle(
    common::Result<std::shared_ptr<const DecodedModel>, ZelErrorCode> storage) {
  if (!storage) return storage.error();
  return make_model_handle(std::move(storage).value());
}

}  // namespace

common::Result<std::unique_ptr<ZelModelHandle>, ZelErrorCode> load_model_file(const char* path) noexcept {
  if (!common::is_valid_utf8(std::string_view(path))) return ZelErrorCode{ZelErrorCode_FilePathInvalid};
  auto mapping = FileMapping::open(path);
  if (!mapping) return mapping.error();
  return to_handle(DecodedModel::mapped(std::move(mapping).value()));
}

common::Result<std::unique_ptr<ZelModelHandle>, ZelErrorCode> load_model_buffer(const std::uint8_t* buffer,
                                                                                std::size_t length) noexcept {
  return to_handle(DecodedModel::borrowed({buffer, length}));
}

namespace {

struct RateAndHop {
  std::uint32_t sample_rate;
  std::uint64_t hop_size;
};

RateAndHop rate_and_hop(const zelmodel::Model& model) noexcept {
  // DefaultEnhancement reports its fixed STFT here.
  const zelmodel::StftConfig stft = model.metadata().stft_config();
  return {stft.sample_rate, stft.hop_size};
}

}  // namespace

std::uint32_t native_sample_rate(const zelmodel::Model& model) noexcept {
  return rate_and_hop(model).sample_rate;
}

std::optional<std::size_t> optimal_block_size(const zelmodel::Model& model,
                                              std::uint32_t sample_rate) noexcept {
  const RateAndHop native = rate_and_hop(model);
  if (native.sample_rate == 0) return std::nullopt;
  // rate x hop / native without the 64-bit product: with hop = q x native + r,
  // the block is rate x q + rate x r / native, where rate x r < 2^64 always fits.
  const std::uint64_t q = native.hop_size / native.sample_rate;
  const std::uint64_t r = native.hop_size % native.sample_rate;
  const auto whole = common::checked_mul<std::uint64_t>(sample_rate, q);
  if (!whole) return std::nullopt;
  const auto block =
      common::checked_add<std::uint64_t>(*whole, std::uint64_t{sample_rate} * r / native.sample_rate);
  if (!block || *block > SIZE_MAX) return std::nullopt;
  return static_cast<std::size_t>(*block);
}

}  // namespace zel
