#pragma once
// Builds the runner a loaded model pairs with, with arenas of given sizes: what the processing
// core's runtime model builder does, for the arena-peak tool and the runner tests.

#include <cstddef>
#include <memory>
#include <optional>

#include "model_runner/model_interface.h"
#include "model_runner/model_storage.h"
#include "zelmodel/model.h"

namespace arena_peaks {

// One runner behind the trait of its kind; exactly one pointer is set.
struct AnyRunner {
  std::unique_ptr<model_runner::EnhancementModelInterface> enhancement;
  std::unique_ptr<model_runner::TseEnhancementModelInterface> tse;
  std::unique_ptr<model_runner::VadModelInterface> vad;
  std::unique_ptr<model_runner::AnalysisModelInterface> analysis;
  std::unique_ptr<model_runner::EnrollmentModelInterface> enrollment;
  // The arenas the runner's network uses, for reading their peaks.
  const model_runner::ModelStorage* storage = nullptr;
};

// The runner of `model` with arenas of `sizes`; nullopt when the metadata and network kinds do
// not pair, when the network refuses its record or when a size overflows.
[[nodiscard]] std::optional<AnyRunner> build_runner(const zelmodel::Model& model,
                                                    const model_runner::ArenaSizes& sizes);

// The model's stored sizes.
[[nodiscard]] model_runner::ArenaSizes stored_sizes(const zelmodel::Model& model) noexcept;

}  // namespace arena_peaks
