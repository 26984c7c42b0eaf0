// Process-wide C functions: versions and the wrapper id.

#include "capi/sdk_wrapper.h"
#include "zel.h"

namespace {
constexpr const char* kSdkVersion = "0.25.1";
constexpr std::uint32_t kCompatibleModelVersion = 7;
}  // namespace

extern "C" {

ZEL_API const char* zel_get_sdk_version(void) { return kSdkVersion; }

ZEL_API uint32_t zel_get_compatible_model_version(void) { return kCompatibleModelVersion; }

ZEL_API void zel_set_sdk_wrapper_id(uint32_t id) { zel::set_sdk_wrapper_id(id); }

}  // extern "C"
