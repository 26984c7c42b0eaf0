#pragma once
// Handles of the analyzer pair. The analyzer holds the model reference, declared first so that
// it goes last: the runner views the model's weights in place. The collector holds none.

#include <cstdint>
#include <memory>

#include "capi/model_glue.h"
#include "model_runner/runtime_model.h"
#include "processor/analyzer_pair.h"
#include "zel.h"

struct ZelCollectorHandle {
  std::unique_ptr<processor::Collector> engine;
};

struct ZelAnalyzerHandle {
  zel::capi::ModelRef model;  // declared first: released last
  std::unique_ptr<processor::Analyzer> engine;
};

namespace zel::capi {

// Builds both handles of `model` (processor::create_analyzer_pair, for zel_analyzer_pair_create).
// Writes the handles only on success.
[[nodiscard]] ZelErrorCode create_analyzer_handles(ZelCollectorHandle** out_collector,
                                                   ZelAnalyzerHandle** out_analyzer, ModelRef model);
// The same around a runner already built for `model` (tests pass stand-in runners).
[[nodiscard]] ZelErrorCode create_analyzer_handles(ZelCollectorHandle** out_collector,
                                                   ZelAnalyzerHandle** out_analyzer, ModelRef model,
                                                   model_runner::RuntimeModel runtime);

}  // namespace zel::capi
