/*
 * Copies a container into an oversized vector at a 64-byte boundary and decodes it there; a
 * refused container leaves no model, so ask ok() before model().
 */
#pragma once
// A container copied to a 64-byte boundary and decoded; keeps the bytes alive with the model.

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "zelmodel/model.h"

namespace test_container {

class LoadedModel {
 public:
  explicit LoadedModel(const std::vector<std::uint8_t>& bytes) : storage_(bytes.size() + 64) {
    const auto addr = reinterpret_cast<std::uintptr_t>(storage_.data());
    // An address with remainder 16 moves up by 48; the outer % 64 turns the 64 of an aligned one
    // into 0.
    data_ = storage_.data() + (64 - addr % 64) % 64;
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    auto decoded =
        zelmodel::Model::from_slice(std::as_bytes(std::span<const std::uint8_t>(data_, bytes.size())));
    if (decoded) model_ = std::make_unique<zelmodel::Model>(std::move(decoded).value());
  }
  [[nodiscard]] bool ok() const { return model_ != nullptr; }
  [[nodiscard]] const zelmodel::Model& model() const { return *model_; }

 private:
  // Declared before model_, so the bytes are destroyed after the model that uses them.
  std::vector<std::uint8_t> storage_;
  std::uint8_t* data_ = nullptr;
  std::unique_ptr<zelmodel::Model> model_;
};

}  // namespace test_container
