#include "model_runner/runners/enrollment_runner.h"

#include <cmath>
#include <utility>

#include "common/checked.h"
#include "common/stop.h"

namespace model_runner::runners {
namespace enrollment {

void lay_out_frames(std::span<const Complex> spectra, std::span<float> buffer, std::size_t bins,
                    std::size_t frames) {
  const auto block = common::checked_mul(bins, frames);
  const auto total = block ? common::checked_mul<std::size_t>(*block, 2) : std::nullopt;
  if (!total || *total > buffer.size() || *block > spectra.size()) {
    common::stop("enrollment frames exceed the spectrum buffer");
  }
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t b = 0; b < bins; ++b) {
      const Complex v = spectra[f * bins + b];
      buffer[b * frames + f] = v.real();
      buffer[*block + b * frames + f] = v.imag();
    }
  }
}

void l2_normalize(std::span<float> values) noexcept {
  double sum = -0.0;
  for (const float v : values) sum += static_cast<double>(v) * static_cast<double>(v);
  const double norm = std::sqrt(sum);
  if (values.empty() || sum == 0.0 || !std::isfinite(norm)) return;
  for (float& v : values) v = static_cast<float>(static_cast<double>(v) / norm);
}

}  // namespace enrollment

EnrollmentRunner::EnrollmentRunner(const zelmodel::Model& model, ModelStorage storage,
                                   std::size_t bins, std::size_t enrollment_size_b,
                                   std::size_t frames, std::size_t enrollment_size_c) noexcept
    : model_(model),
      storage_(std::move(storage)),
      bins_(bins),
      enrollment_size_b_(enrollment_size_b),
      frames_(frames),
      enrollment_size_c_(enrollment_size_c) {}

tarvo::Tensor EnrollmentRunner::process(std::span<const Complex> spectra) {
  if (bins_ == 0) common::stop("attempt to divide by zero");
  const std::size_t frames = spectra.size() / bins_;
  // The network needs at least one frame, and the buffer holds at most `frames_`.
  if (frames == 0) common::stop("EnrollmentRunner needs at least one whole frame");
  if (frames > frames_) common::stop("EnrollmentRunner got more frames than it keeps");
  enrollment::lay_out_frames(spectra, storage_.history(), bins_, frames);
  if (storage_.arch() != ModelArch::TitaNet) {
    common::stop(
        "internal error: entered unreachable code: EnrollmentRunner was created with a TitaNet "
        "model");
  }
  common::stop(
      "internal error: entered unreachable code: EnrollmentRunner was created with a TitaNet "
      "model");
}

}  // namespace model_runner::runners
