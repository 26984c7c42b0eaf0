/*
 * Turns raw bytes into a shared, immutable model. Mapped and borrowed input meet in one decode
 * step, which differs only in whether a mapping travels along to be owned by the result. Decoding
 * comes first, so a refused container never produces an object.
 */
#include "capi/decoded_model.h"

#include <utility>

#include "capi/container_status.h"

namespace zel {

DecodedModel::DecodedModel(std::optional<FileMapping> mapping, std::span<const std::uint8_t> bytes,
                           std::unique_ptr<zelmodel::Model> model) noexcept
    : mapping_(std::move(mapping)), bytes_(bytes), model_(std::move(model)) {}

DecodedModel::~DecodedModel() {
  // The model's tensors view the bytes: drop it before the mapping goes.
  model_.reset();
}

common::Result<std::shared_ptr<const DecodedModel>, ZelErrorCode> DecodedModel::decode(
    std::optional<FileMapping> mapping, std::span<const std::uint8_t> bytes) noexcept {
  auto decoded = zelmodel::Model::from_slice(std::as_bytes(bytes));
  if (!decoded) return container_status(decoded.error());  // the mapping goes with `mapping`
  auto model = std::make_unique<zelmodel::Model>(std::move(decoded).value());
  // The constructor is private, which rules out make_shared. Moving the mapping keeps its address,
  // so the tensors' views stay valid.
  return std::shared_ptr<const DecodedModel>(new DecodedModel(std::move(mapping), bytes, std::move(model)));
}

common::Result<std::shared_ptr<const DecodedModel>, ZelErrorCode> DecodedModel::mapped(
    FileMapping mapping) noexcept {
  // Taken before the move, which empties `mapping`; asking afterwards would give an empty span.
  const auto bytes = mapping.bytes();
  return decode(std::move(mapping), bytes);
}

common::Result<std::shared_ptr<const DecodedModel>, ZelErrorCode> DecodedModel::borrowed(
    std::span<const std::uint8_t> bytes) noexcept {
  return decode(std::nullopt, bytes);
}

}  // namespace zel
