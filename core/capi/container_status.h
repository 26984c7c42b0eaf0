#pragma once
// The status of a model-container error: decided by its kind alone. Any text or system error
// the error carries is dropped; nothing of it reaches the caller.

#include "zel.h"
#include "zelmodel/error.h"

namespace zel {

[[nodiscard]] ZelErrorCode container_status(const zelmodel::error::Error& error) noexcept;

}  // namespace zel
