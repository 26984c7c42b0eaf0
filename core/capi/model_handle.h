#pragma once
// What a ZelModelHandle holds. Other handle kinds made from a model take their own reference
// to the loaded model through model_ref() (capi/model_glue.h), so the model handle may be destroyed first.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capi/decoded_model.h"
#include "common/result.h"
#include "zel.h"

struct ZelModelHandle {
  // One shared reference to the loaded model.
  std::shared_ptr<const zel::DecodedModel> storage;
  // NUL-terminated copy of the model id; zel_model_get_id returns id.c_str().
  std::string id;
};

namespace zel {

// Builds a handle around a loaded model: copies its id, which must not contain NUL
// (ZelErrorCode_ModelInvalid otherwise; the storage reference is then released).
common::Result<std::unique_ptr<ZelModelHandle>, ZelErrorCode> make_model_handle(
    std::shared_ptr<const DecodedModel> storage) noexcept;

// Allocation failure in these stops the process (they are noexcept); it is never a status.

// A model loaded from a file (see zel_model_create_from_file for the statuses).
common::Result<std::unique_ptr<ZelModelHandle>, ZelErrorCode> load_model_file(const char* path) noexcept;

// A model over caller memory (see zel_model_create_from_buffer for the statuses).
common::Result<std::unique_ptr<ZelModelHandle>, ZelErrorCode> load_model_buffer(const std::uint8_t* buffer,
                                                                                std::size_t length) noexcept;

// The model's native sample rate, and the block size that carries one model hop at
// `sample_rate` (rate x hop / native rate, rounded down; nullopt when the native rate is 0 or
// the result does not fit a size_t).
[[nodiscard]] std::uint32_t native_sample_rate(const zelmodel::Model& model) noexcept;
[[nodiscard]] std::optional<std::size_t> optimal_block_size(const zelmodel::Model& model,
                                                            std::uint32_t sample_rate) noexcept;

}  // namespace zel
