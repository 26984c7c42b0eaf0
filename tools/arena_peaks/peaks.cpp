#include "arena_peaks/peaks.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <complex>
#include <cstdio>
#include <random>
#include <type_traits>
#include <variant>
#include <vector>

#include "model_runner/runners/analyzer_runner.h"
#include "model_runner/runners/enhancement_runner.h"
#include "model_runner/runners/enrollment_runner.h"
#include "model_runner/runners/tse_enhancement_runner.h"
#include "model_runner/runners/vad_runner.h"
#include "model_runner/storage_sizes.h"
#include "tarvo/arena/arenas.h"

namespace arena_peaks {
namespace {

using model_runner::Complex;

std::vector<Complex> noise(std::mt19937_64& rng, std::size_t n) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<Complex> v(n);
  for (auto& c : v) c = Complex(d(rng), d(rng));
  return v;
}

// Frame counts an analysis or enrollment runner is exercised with: the fewest, half and all.
std::vector<std::size_t> frame_counts(std::size_t least, std::size_t most) {
  std::vector<std::size_t> counts = {std::max<std::size_t>(least, 1), most / 2, most};
  std::erase_if(counts, [&](std::size_t t) { return t == 0 || t > most; });
  return counts;
}

template <typename Runner>
const model_runner::WorkingMemory* memory_if(model_runner::ModelInfo& info) {
  const auto* runner = dynamic_cast<const Runner*>(&info);
  return runner != nullptr ? &runner->storage().memory() : nullptr;
}

}  // namespace

void run_exercise(const model_runner::RuntimeModel& runtime, const zelmodel::Model& model,
                  const Exercise& exercise) {
  std::mt19937_64 rng(exercise.seed);
  const auto& metadata = model.metadata();
  const std::size_t bins = model_runner::bin_count(metadata.stft_config().fft_size);
  std::visit(
      [&](const auto& runner) {
        using Interface = typename std::decay_t<decltype(runner)>::element_type;
        if constexpr (std::is_same_v<Interface, model_runner::AnalysisModelInterface>) {
          if (const auto* a = metadata.get<zelmodel::ModelMetadata::Analysis>()) {
            for (const std::size_t t : frame_counts(a->min_frames, a->max_frames)) {
              (void)runner->process(noise(rng, t * bins));
            }
          }
        } else if constexpr (std::is_same_v<Interface, model_runner::EnrollmentModelInterface>) {
          if (const auto* e = metadata.get<zelmodel::ModelMetadata::Enrollment>()) {
            for (const std::size_t t : frame_counts(1, e->frames))
              (void)runner->process(noise(rng, t * bins));
          }
        } else {
          // The streaming runners: one frame per hop, with a reset after half.
          for (std::size_t hop = 0; hop < exercise.hops; ++hop) {
            if (hop == exercise.hops / 2) runner->reset();
            std::vector<Complex> frame = noise(rng, bins);
            (void)runner->process(frame);
          }
        }
      },
      runtime.runner());
}

const model_runner::WorkingMemory* memory_of(const model_runner::RuntimeModel& runtime) {
  namespace r = model_runner::runners;
  model_runner::ModelInfo& info = runtime.info();
  if (const auto* s = memory_if<r::EnhancementRunner>(info)) return s;
  if (const auto* s = memory_if<r::TseEnhancementRunner>(info)) return s;
  if (const auto* s = memory_if<r::VadRunner>(info)) return s;
  if (const auto* s = memory_if<r::AnalyzerRunner>(info)) return s;
  return memory_if<r::EnrollmentRunner>(info);
}

model_runner::ArenaSizes read_peaks(const model_runner::WorkingMemory& memory) {
  const tarvo::Arenas& arenas = memory.arenas();
  return {arenas.state().used(), arenas.stack().peak(), arenas.heap().peak()};
}

bool runs_with(const zelmodel::Model& model, const Exercise& exercise,
               const model_runner::ArenaSizes& sizes) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // The child's stop message would only be noise: the exit status says it all.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);
    const auto built = model_runner::RuntimeModel::from_model(model, sizes);
    if (!built) _exit(2);
    run_exercise(*built, model, exercise);
    _exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<model_runner::ArenaSizes> measure(const zelmodel::Model& model, const Exercise& exercise,
                                                std::size_t generous) {
  model_runner::ArenaSizes peaks;
  {
    const auto wide = model_runner::RuntimeModel::from_model(model, {generous, generous, generous});
    if (!wide || memory_of(*wide) == nullptr) return std::nullopt;
    run_exercise(*wide, model, exercise);
    peaks = read_peaks(*memory_of(*wide));
  }
  // The state and stack peaks suffice as they are (the state is never released, the stack is
  // last-in first-out). The heap's best fit may lay blocks out differently once its free tail is
  // smaller than with generous arenas, so the smallest heap that runs the exercise is searched
  // upwards from the peak, in 64-byte steps (the arena's alignment): doubling steps until one
  // succeeds, then bisection.
  if (!runs_with(model, exercise, peaks)) {
    std::size_t failed = peaks.heap_bytes;
    std::size_t step = 64;
    std::size_t ok = failed;
    for (;;) {
      if (step > generous) return std::nullopt;
      ok = failed + step;
      if (runs_with(model, exercise, {peaks.state_bytes, peaks.stack_bytes, ok})) break;
      failed = ok;
      step *= 2;
    }
    while (ok - failed > 64) {
      const std::size_t mid = failed + (ok - failed) / 128 * 64;
      if (runs_with(model, exercise, {peaks.state_bytes, peaks.stack_bytes, mid})) {
        ok = mid;
      } else {
        failed = mid;
      }
    }
    peaks.heap_bytes = ok;
  }
  // Confirmed in this process too: a stop here fails the tool.
  const auto exact = model_runner::RuntimeModel::from_model(model, peaks);
  if (!exact) return std::nullopt;
  run_exercise(*exact, model, exercise);
  return peaks;
}

}  // namespace arena_peaks
