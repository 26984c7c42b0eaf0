#pragma once
// Measures the real arena peaks of a model's network: its runner runs with generous arenas
// over a fixed exercise (a few hops with a reset, or a few analyses of different lengths), and
// the state region's use and the stack and heap arenas' highest offsets are read back.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "model_runner/model_storage.h"
#include "model_runner/runtime_model.h"
#include "zelmodel/model.h"

namespace arena_peaks {

struct Exercise {
  std::size_t hops = 6;    // streaming runners: frames processed, with a reset after half
  std::uint64_t seed = 1;  // of the input spectra
};

// Runs the exercise on a runner of `model` (any kind).
void run_exercise(const model_runner::RuntimeModel& runtime, const zelmodel::Model& model,
                  const Exercise& exercise);

// The working memory of a runner's storage; null for a runner type this tool does not know.
[[nodiscard]] const model_runner::WorkingMemory* memory_of(const model_runner::RuntimeModel& runtime);

// What the working memory's arenas have reached so far.
[[nodiscard]] model_runner::ArenaSizes read_peaks(const model_runner::WorkingMemory& memory);

// Whether the exercise runs to its end with arenas of exactly `sizes` (in a child process, so
// that a stop only fails the check).
[[nodiscard]] bool runs_with(const zelmodel::Model& model, const Exercise& exercise,
                             const model_runner::ArenaSizes& sizes);

// The exact sizes the exercise needs: the state and stack peaks reached with `generous` bytes
// in each arena, and the smallest heap (from its peak up) with which the exercise runs; confirmed
// by running the exercise again with exactly those sizes. nullopt when the model gets no runner
// or no heap up to `generous` suffices.
[[nodiscard]] std::optional<model_runner::ArenaSizes> measure(const zelmodel::Model& model,
                                                              const Exercise& exercise, std::size_t generous);

}  // namespace arena_peaks
