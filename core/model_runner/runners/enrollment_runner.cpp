/*
 * Makes a unit-length speaker embedding from a span of spectrum frames. `process` counts the whole
 * frames, transposes them into the storage's buffer, lets TitaNet compute features and then the
 * embedding, and normalises an owned copy of it. The steps depend on their order: the count bounds
 * the layout, and the layout checks the sizes that the later buffer arithmetic relies on.
 */
#include "model_runner/runners/enrollment_runner.h"

#include <cmath>
#include <utility>

#include "common/checked.h"
#include "common/stop.h"

namespace model_runner::runners {
namespace enrollment {

std::size_t whole_frames(std::size_t values, std::size_t bins, std::size_t most) {
  if (bins == 0) common::stop("attempt to divide by zero");
  const std::size_t frames = values / bins;
  // The network needs at least one frame, and the buffer holds at most `most`.
  if (frames == 0) common::stop("EnrollmentRunner needs at least one whole frame");
  if (frames > most) common::stop("EnrollmentRunner got more frames than it keeps");
  return frames;
}

void lay_out_frames(std::span<const Complex> spectra, std::span<float> buffer, std::size_t bins,
                    std::size_t frames) {
  // The product is formed in two checked steps, since a wrapped one could pass the size tests and
  // let the loop write outside the buffer.
  const auto block = common::checked_mul(bins, frames);
  const auto total = block ? common::checked_mul<std::size_t>(*block, 2) : std::nullopt;
  if (!total || *total > buffer.size() || *block > spectra.size()) {
    common::stop("enrollment frames exceed the spectrum buffer");
  }
  // With 4 bins and 3 frames, frame 1, bin 2 is read from 1 · 4 + 2 = 6; its real part goes to 2 ·
  // 3 + 1 = 7 and its imaginary part to 12 + 7 = 19.
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t b = 0; b < bins; ++b) {
      const Complex v = spectra[f * bins + b];
      buffer[b * frames + f] = v.real();
      buffer[*block + b * frames + f] = v.imag();
    }
  }
}

void l2_normalize(std::span<float> values) noexcept {
  // Minus zero is the neutral start of a floating-point sum and compares equal to 0.0, so the test
  // below still catches silence.
  double sum = -0.0;
  for (const float v : values) sum += static_cast<double>(v) * static_cast<double>(v);
  const double norm = std::sqrt(sum);
  // A NaN or infinite input makes the norm non-finite and also ends here. Otherwise {3, 4} has
  // norm 5 and becomes {0.6, 0.8}.
  if (values.empty() || sum == 0.0 || !std::isfinite(norm)) return;
  for (float& v : values) v = static_cast<float>(static_cast<double>(v) / norm);
}

}  // namespace enrollment

tarvo::Tensor EnrollmentRunner::process(std::span<const Complex> spectra) {
  const std::size_t frames = enrollment::whole_frames(spectra.size(), bins_, frames_);
  const std::span<float> buffer = storage_.history();
  enrollment::lay_out_frames(spectra, buffer, bins_, frames);
  networks::TitaNet& network = *storage_.network();
  tarvo::Arenas& arenas = storage_.arenas();
  // Allocated outside the inner scope so that it outlives the arena tensor it is filled from.
  tarvo::TensorMut result = tarvo::TensorMut::boxed({1, kEmbeddingSize});
  {
    // Only the part just written is passed on; values of an earlier, longer call may still lie
    // behind it.
    tarvo::TensorMut features =
        network.compute_features(arenas, buffer.first(2 * bins_ * frames), bins_, frames);
    const tarvo::TensorMut e = network.forward(arenas, std::move(features));
    // The view below reads 192 values spaced by e's stride 1, which is the whole embedding only
    // for this exact shape.
    if (e.rank() != 3 || e.dim(0) != 1 || e.dim(1) != kEmbeddingSize || e.dim(2) != 1) {
      common::stop("speaker embedding must be [1, 192, 1]");
    }
    // The last dimension dropped: a [1, 192] view of e, copied into the owned result; e's arena
    // block is released at the end of this scope, before the result is normalised.
    const tarvo::Tensor view =
        tarvo::Tensor::from_raw_parts(e.data(), e.len(), 2, tarvo::Shape{{1, 1, 1, kEmbeddingSize}},
                                      tarvo::Shape{{e.stride(0), e.stride(0), e.stride(0), e.stride(1)}});
    result.copy_from_tensor(view);
  }
  enrollment::l2_normalize({result.data(), result.numel()});
  return tarvo::Tensor(std::move(result));
}

}  // namespace model_runner::runners
