#pragma once
// The enrollment runner: the complex spectrum frames of a span of speech in, the unit-length
// speaker embedding [1, 192] of that span out (TitaNet). Nothing carries over between calls.

#include <cstddef>
#include <span>
#include <string_view>

#include "model_runner/model_interface.h"
#include "model_runner/model_storage.h"
#include "tarvo/tensor/tensor.h"
#include "zelmodel/model.h"

namespace networks {
class TitaNet;
}

namespace model_runner::runners {

class EnrollmentRunner final : public EnrollmentModelInterface {
 public:
  static constexpr std::size_t kEmbeddingSize = 192;

  // `model` must outlive the runner; `storage` holds a TitaNet (resolved here, checked at every
  // call) and a spectrum buffer of 2·frames·bins values. The two sizes b and c are carried, not
  // used.
  EnrollmentRunner(const zelmodel::Model& model, ModelStorage storage, std::size_t bins,
                   std::size_t enrollment_size_b, std::size_t frames, std::size_t enrollment_size_c) noexcept;

  [[nodiscard]] std::string_view id() const noexcept override { return model_.id(); }
  [[nodiscard]] const zelmodel::ModelMetadata& metadata() const noexcept override {
    return model_.metadata();
  }

  // Embeds the whole frames of `spectra` (frame-major, bins values each; a trailing partial
  // frame is ignored). Fewer than one or more than `frames` whole frames stop the process.
  // Allocates the returned [1, 192] tensor, nothing else.
  tarvo::Tensor process(std::span<const Complex> spectra) override;
  // Nothing to clear: every call starts from its own frames.
  void reset() noexcept override {}

  [[nodiscard]] std::size_t bins() const noexcept { return bins_; }
  [[nodiscard]] std::size_t frames() const noexcept { return frames_; }
  [[nodiscard]] std::size_t enrollment_size_b() const noexcept { return enrollment_size_b_; }
  [[nodiscard]] std::size_t enrollment_size_c() const noexcept { return enrollment_size_c_; }
  [[nodiscard]] const ModelStorage& storage() const noexcept { return storage_; }
  [[nodiscard]] ModelStorage& storage() noexcept { return storage_; }

 private:
  const zelmodel::Model& model_;
  ModelStorage storage_;
  std::size_t bins_;
  std::size_t enrollment_size_b_;
  std::size_t frames_;
  std::size_t enrollment_size_c_;
  networks::TitaNet* network_;  // null when the storage holds no TitaNet
};

namespace enrollment {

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
