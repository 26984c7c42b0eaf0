#pragma once
// What the engine handles take from a model handle: a shared reference to the
// loaded model.

#include <memory>

#include "capi/model_handle.h"
#include "zelmodel/model.h"

namespace zel::capi {

using ModelRef = std::shared_ptr<const DecodedModel>;

[[nodiscard]] inline ModelRef model_ref(const ZelModelHandle& handle) { return handle.storage; }
[[nodiscard]] inline const zelmodel::Model& model_of(const ModelRef& ref) { return ref->model(); }

}  // namespace zel::capi
