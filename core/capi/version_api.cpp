// Process-wide C functions: the library and model-format versions, the wrapper id and the
// announced end of the program.

#include "common/version.h"
#include "telemetry/sdk_wrapper.h"
#include "telemetry/session.h"
#include "zel.h"
#include "zelmodel/model.h"

extern "C" {

// The same text telemetry reports in the sdk.version attribute (common/version.h).
ZEL_API const char* zel_get_sdk_version(void) noexcept { return common::kLibraryVersion; }

// The one container version the reader accepts.
ZEL_API uint32_t zel_get_compatible_model_version(void) noexcept { return zelmodel::kContainerVersion; }

// The wrapper id lives in telemetry, which reads it when a session starts.
ZEL_API void zel_set_sdk_wrapper_id(uint32_t id) noexcept { telemetry::set_sdk_wrapper_id(id); }

// Telemetry bounds every export that starts after the announcement.
ZEL_API void zel_begin_program_end(void) noexcept { telemetry::announce_program_end(); }

}  // extern "C"
