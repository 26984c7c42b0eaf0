#pragma once
// What the engine handles take from a model handle: a shared reference to the
// loaded model, and a runner built for it behind the engine's runner seam.

#include <memory>

#include "capi/model_handle.h"
#include "processor/runtime_runner.h"
#include "zelmodel/model.h"

namespace zel::capi {

using ModelRef = std::shared_ptr<const DecodedModel>;

[[nodiscard]] inline ModelRef model_ref(const ZelModelHandle& handle) { return handle.storage; }
[[nodiscard]] inline const zelmodel::Model& model_of(const ModelRef& ref) { return ref->model(); }

// The model's runner (RuntimeModel::from_model), or null when the model's metadata
// and network do not form an accepted pair or its records cannot be built.
[[nodiscard]] std::unique_ptr<EngineRunner> build_engine_runner(const zelmodel::Model& model);

}  // namespace zel::capi
