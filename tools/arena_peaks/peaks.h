#pragma once
// Measures the real arena peaks of a model's network: its runner runs with generous arenas
// over a fixed exercise (a few hops with a reset, or a few analyses of different lengths), and
// the state region's use and the stack and heap arenas' highest offsets are read back.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "arena_peaks/runner_factory.h"
#include "model_runner/model_storage.h"
#include "zelmodel/model.h"

namespace arena_peaks {

struct Exercise {
  std::size_t hops = 6;          // streaming runners: frames processed (a reset after half)
  std::uint64_t seed = 1;        // of the input spectra
};

// Runs the exercise on a built runner (any kind).
void run_exercise(AnyRunner& runner, const zelmodel::Model& model, const Exercise& exercise);

// What the runner's arenas have reached so far.
[[nodiscard]] model_runner::ArenaSizes read_peaks(const model_runner::ModelStorage& storage);

// The peaks of the exercise with `generous` bytes in each arena, checked by running the same
// exercise again with exactly those sizes (a stop there means exact sizes do not suffice).
// nullopt when the model has no runner.
[[nodiscard]] std::optional<model_runner::ArenaSizes> measure(const zelmodel::Model& model,
                                                              const Exercise& exercise,
                                                              std::size_t generous);

}  // namespace arena_peaks
