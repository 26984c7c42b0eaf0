// C functions of the model handle.

#include <memory>

#include "capi/model_handle.h"
#include "zel.h"

namespace {

ZelErrorCode hand_out(common::Result<std::unique_ptr<ZelModelHandle>, ZelErrorCode> result,
                      ZelModelHandle** out) {
  if (!result) return result.error();
  // Written only on success, on the last line.
  *out = result.value().release();
  return ZelErrorCode_Success;
}

}  // namespace

extern "C" {

ZEL_API ZelErrorCode zel_model_create_from_file(ZelModelHandle** out, const char* path) noexcept {
  if (out == nullptr || path == nullptr) return ZelErrorCode_NullPointer;
  return hand_out(zel::load_model_file(path), out);
}

ZEL_API ZelErrorCode zel_model_create_from_buffer(ZelModelHandle** out, const uint8_t* buffer,
                                                  size_t length) noexcept {
  if (out == nullptr || buffer == nullptr) return ZelErrorCode_NullPointer;
  return hand_out(zel::load_model_buffer(buffer, length), out);
}

ZEL_API void zel_model_destroy(ZelModelHandle* model) noexcept { delete model; }

ZEL_API const char* zel_model_get_id(const ZelModelHandle* model) noexcept {
  return model == nullptr ? nullptr : model->id.c_str();
}

ZEL_API ZelErrorCode zel_model_get_optimal_sample_rate(const ZelModelHandle* model, uint32_t* out) noexcept {
  if (model == nullptr || out == nullptr) return ZelErrorCode_NullPointer;
  *out = zel::native_sample_rate(model->storage->model());
  return ZelErrorCode_Success;
}

ZEL_API ZelErrorCode zel_model_get_optimal_block_size(const ZelModelHandle* model, uint32_t sample_rate,
                                                      size_t* out) noexcept {
  if (model == nullptr || out == nullptr) return ZelErrorCode_NullPointer;
  const auto block = zel::optimal_block_size(model->storage->model(), sample_rate);
  // A stored sample rate of 0 (or a hop so large the block cannot be counted) makes the model
  // unusable; it is never divided by.
  if (!block) return ZelErrorCode_ModelInvalid;
  *out = *block;
  return ZelErrorCode_Success;
}

}  // extern "C"
