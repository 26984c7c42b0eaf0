#pragma once
// C++ view of the status table: names for diagnostics and tests, and the proof that the C enum
// of zel.h agrees with the one list in common/status_table.h.

#include <cstdint>
#include <string_view>

#include "common/status_table.h"
#include "zel.h"

namespace zel {

#define ZEL_STATUS_AGREES(name, value, py_class, message, py_doc) \
  static_assert(ZelErrorCode_##name == (value), "zel.h disagrees on " #name);
ZEL_STATUS_TABLE(ZEL_STATUS_AGREES)
#undef ZEL_STATUS_AGREES

// "Success", "NullPointer", ...; empty for a value outside the table.
[[nodiscard]] constexpr std::string_view status_name(ZelErrorCode status) noexcept {
#define ZEL_STATUS_NAME(name, value, py_class, message, py_doc) \
  if (status == (value)) return #name;
  ZEL_STATUS_TABLE(ZEL_STATUS_NAME)
#undef ZEL_STATUS_NAME
  return {};
}

}  // namespace zel
