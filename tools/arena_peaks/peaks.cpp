#include "arena_peaks/peaks.h"

#include <algorithm>
#include <complex>
#include <random>
#include <vector>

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

// Frame counts an analysis or enrollment runner is exercised with: one, half and all of `most`.
std::vector<std::size_t> frame_counts(std::size_t least, std::size_t most) {
  std::vector<std::size_t> counts = {std::max<std::size_t>(least, 1), most / 2, most};
  counts.erase(std::remove_if(counts.begin(), counts.end(),
                              [&](std::size_t t) { return t == 0 || t > most; }),
               counts.end());
  return counts;
}

}  // namespace

void run_exercise(AnyRunner& runner, const zelmodel::Model& model, const Exercise& exercise) {
  std::mt19937_64 rng(exercise.seed);
  const std::size_t bins = model.metadata().stft_config().fft_size / 2 + 1;
  for (std::size_t hop = 0; hop < exercise.hops; ++hop) {
    if (hop == exercise.hops / 2) {
      if (runner.enhancement) runner.enhancement->reset();
      if (runner.tse) runner.tse->reset();
      if (runner.vad) runner.vad->reset();
    }
    std::vector<Complex> frame = noise(rng, bins);
    if (runner.enhancement) (void)runner.enhancement->process(frame);
    if (runner.tse) (void)runner.tse->process(frame);
    if (runner.vad) (void)runner.vad->process(frame);
  }
  if (const auto* a = model.metadata().get<zelmodel::ModelMetadata::Analysis>(); a && runner.analysis) {
    for (const std::size_t t : frame_counts(a->min_frames, a->max_frames)) {
      (void)runner.analysis->process(noise(rng, t * bins));
    }
  }
  if (const auto* e = model.metadata().get<zelmodel::ModelMetadata::Enrollment>(); e && runner.enrollment) {
    for (const std::size_t t : frame_counts(1, e->frames)) {
      (void)runner.enrollment->process(noise(rng, t * bins));
    }
  }
}

model_runner::ArenaSizes read_peaks(const model_runner::ModelStorage& storage) {
  const tarvo::Arenas& arenas = storage.arenas();
  return {arenas.state().used(), arenas.stack().peak(), arenas.heap().peak()};
}

std::optional<model_runner::ArenaSizes> measure(const zelmodel::Model& model, const Exercise& exercise,
                                                std::size_t generous) {
  std::optional<AnyRunner> wide = build_runner(model, {generous, generous, generous});
  if (!wide) return std::nullopt;
  run_exercise(*wide, model, exercise);
  const model_runner::ArenaSizes peaks = read_peaks(*wide->storage);
  wide.reset();
  std::optional<AnyRunner> exact = build_runner(model, peaks);
  if (!exact) return std::nullopt;
  run_exercise(*exact, model, exercise);
  return peaks;
}

}  // namespace arena_peaks
