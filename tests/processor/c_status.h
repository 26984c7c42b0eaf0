#pragma once
// The C status a processor refusal becomes, through the C layer's one table, so that the
// processor's tests compare with the statuses the C interface promises.

#include <cstdint>

#include "capi/processor_error_table.h"
#include "common/result.h"
#include "common/status_table.h"
#include "processor/creation_error.h"
#include "processor/processor_error.h"

namespace support {

#define ZEL_STATUS_VALUE(name, value, ...) inline constexpr std::uint32_t kStatus##name = value;
ZEL_STATUS_TABLE(ZEL_STATUS_VALUE)
#undef ZEL_STATUS_VALUE

inline std::uint32_t c_status(processor::ProcessorError error) {
  switch (error) {
#define ZEL_STATUS_OF(kind, status)     \
  case processor::ProcessorError::kind: \
    return kStatus##status;
    ZEL_PROCESSOR_ERROR_TABLE(ZEL_STATUS_OF)
#undef ZEL_STATUS_OF
  }
  return kStatusInternal;
}

inline std::uint32_t c_status(const processor::CreationError& error) { return c_status(error.kind); }

// 0 for a result that holds a value, else the status of its error.
template <typename T, typename E>
std::uint32_t c_status(const common::Result<T, E>& result) {
  return result ? kStatusSuccess : c_status(result.error());
}

}  // namespace support
