#pragma once
// The enrollment runner: the complex spectrum frames of a span of speech in, the unit-length
// speaker embedding [1, 192] of that span out (TitaNet). Nothing carries over between calls.

#include <cstddef>
#include <span>
#include <string_view>

#include "model_runner/model_interface.h"
#include "model_runner/owned_network.h"
#include "model_runner/runners/runner_base.h"
#include "networks/titanet/titanet.h"
#include "tarvo/tensor/tensor.h"

namespace model_runner::runners {

class EnrollmentRunner final : public RunnerBase<EnrollmentModelInterface, Owned<networks::TitaNet>> {
 public:
  static constexpr std::size_t kEmbeddingSize = 192;

  // `storage` holds the TitaNet and a spectrum buffer of 2·frames·bins values. The two sizes b
  // and c are carried, not used.
  EnrollmentRunner(const zelmodel::Model& model, Storage storage, std::size_t bins,
                   std::size_t enrollment_size_b, std::size_t frames, std::size_t enrollment_size_c) noexcept
      : RunnerBase(model, std::move(storage), bins),
        enrollment_size_b_(enrollment_size_b),
        frames_(frames),
        enrollment_size_c_(enrollment_size_c) {}

  // Embeds the whole frames of `spectra` (frame-major, bins values each; a trailing partial
  // frame is ignored). Fewer than one or more than `frames` whole frames stop the process.
  // Allocates the returned [1, 192] tensor, nothing else.
  tarvo::Tensor process(std::span<const Complex> spectra) override;
  // Nothing to clear: every call starts from its own frames.
  void reset() noexcept override {}

  [[nodiscard]] std::size_t frames() const noexcept { return frames_; }
  [[nodiscard]] std::size_t enrollment_size_b() const noexcept { return enrollment_size_b_; }
  [[nodiscard]] std::size_t enrollment_size_c() const noexcept { return enrollment_size_c_; }

 private:
  std::size_t enrollment_size_b_;
  std::size_t frames_;
  std::size_t enrollment_size_c_;
};

namespace enrollment {

// The number T of whole frames in `values` spectrum values of `bins` each. Stops the process on
// bins = 0, on T = 0 and on T > most.
[[nodiscard]] std::size_t whole_frames(std::size_t values, std::size_t bins, std::size_t most);

// Copies T frames (frame-major input) into `buffer` bin-major: real part of frame f, bin b at
// b·T + f, imaginary part at bins·T + b·T + f. The input must hold T·bins values and the
// buffer 2·bins·T (else the process stops).
void lay_out_frames(std::span<const Complex> spectra, std::span<float> buffer, std::size_t bins,
                    std::size_t frames);

// Divides every value by the Euclidean norm, computed in double precision in index order. Left
// unchanged when empty, when the squared sum is 0 or when the norm is not finite.
void l2_normalize(std::span<float> values) noexcept;

}  // namespace enrollment
}  // namespace model_runner::runners
