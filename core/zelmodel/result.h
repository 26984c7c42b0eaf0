#pragma once
// Result<T>: a value or a container error, the return type of the reader.

#include "common/result.h"
#include "zelmodel/error.h"

namespace zelmodel {

template <typename T>
using Result = common::Result<T, error::Error>;

}  // namespace zelmodel
