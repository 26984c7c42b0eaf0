#pragma once
// The loaded model as the C layer keeps it: the decoded zelmodel::Model together with the
// bytes its weights point into (a read-only file mapping, or the caller's buffer). Shared by
// reference count between a model handle and every processor, VAD and analyzer made from it;
// immutable after creation.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "capi/file_mapping.h"
#include "common/result.h"
#include "zel.h"
#include "zelmodel/model.h"

namespace zel {

class DecodedModel {
 public:
  enum class Form : std::uint8_t { Mapped, Borrowed };

  // Validates and decodes the mapped file; on failure the mapping is removed and the status
  // of the container error is returned.
  static common::Result<std::shared_ptr<const DecodedModel>, ZelErrorCode> mapped(
      FileMapping mapping) noexcept;
  // The same over caller memory, which is neither copied nor freed. The caller keeps it valid
  // and unchanged for as long as anything made from the model lives.
  static common::Result<std::shared_ptr<const DecodedModel>, ZelErrorCode> borrowed(
      std::span<const std::uint8_t> bytes) noexcept;

  DecodedModel(const DecodedModel&) = delete;
  DecodedModel& operator=(const DecodedModel&) = delete;
  ~DecodedModel();

  [[nodiscard]] const zelmodel::Model& model() const noexcept { return *model_; }
  [[nodiscard]] Form form() const noexcept { return mapping_ ? Form::Mapped : Form::Borrowed; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

 private:
  DecodedModel(std::optional<FileMapping> mapping, std::span<const std::uint8_t> bytes,
               std::unique_ptr<zelmodel::Model> model) noexcept;

  static common::Result<std::shared_ptr<const DecodedModel>, ZelErrorCode> decode(
      std::optional<FileMapping> mapping, std::span<const std::uint8_t> bytes) noexcept;

  // The model views the bytes, so it is declared last and released first.
  std::optional<FileMapping> mapping_;
  std::span<const std::uint8_t> bytes_;
  std::unique_ptr<zelmodel::Model> model_;
};

}  // namespace zel
