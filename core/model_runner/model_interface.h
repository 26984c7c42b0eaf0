#pragma once
// The runner interfaces through which the processing core drives a model. Every interface
// begins with the two ModelInfo operations; a runner is used by one thread at a time.

#include <array>
#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "tarvo/tensor/tensor.h"
#include "zelmodel/model.h"

namespace model_runner {

// One spectrum bin: real part first, as the STFT lays it out.
using Complex = std::complex<float>;

class ModelInfo {
 public:
  ModelInfo() = default;
  ModelInfo(const ModelInfo&) = delete;
  ModelInfo& operator=(const ModelInfo&) = delete;
  virtual ~ModelInfo() = default;

  // The model id; read once when a processor, VAD or analyzer is created.
  [[nodiscard]] virtual std::string_view id() const noexcept = 0;
  // The model's metadata record; read once at creation.
  [[nodiscard]] virtual const zelmodel::ModelMetadata& metadata() const noexcept = 0;
};

class EnhancementModelInterface : public ModelInfo {
 public:
  // Enhances one model-layout frame (fft_size / 2 + 1 bins) in place; returns the speech
  // probability when the network has a speech head. Allocates nothing.
  virtual std::optional<float> process(std::span<Complex> spectrum) noexcept = 0;
  // Clears the history and the recurrent state.
  virtual void reset() noexcept = 0;
};

// A speaker embedding offered to a target-speaker runner.
struct Voiceprint {
  tarvo::Tensor tensor;
  std::size_t id = 0;
};

struct VoiceprintUpdate {
  enum class Kind : std::uint8_t { Rejected = 0, IdMismatch = 1, Stored = 2 };
  Kind kind = Kind::Rejected;
  std::size_t expected = 0;  // IdMismatch only: the model's voiceprint id
  std::size_t got = 0;       // IdMismatch only: the offered id
};

class TseEnhancementModelInterface : public EnhancementModelInterface {
 public:
  // Stores an owned copy of the voiceprint when the model accepts it (allocates; not for the
  // audio thread, and never concurrently with process).
  virtual VoiceprintUpdate set_voiceprint(Voiceprint voiceprint) = 0;
  // The stored voiceprint's values, or none.
  [[nodiscard]] virtual std::optional<std::span<const float>> voiceprint() const noexcept = 0;
};

class VadModelInterface : public ModelInfo {
 public:
  // Speech probability in [0, 1] of one model-layout frame (only read). Allocates nothing.
  virtual float process(std::span<const Complex> spectrum) noexcept = 0;
  virtual void reset() noexcept = 0;
};

// Ten scores: three risk components (first head), then speaker reverberation, speaker
// loudness, noise, two interfering-speech scores, codec degradation and packet loss.
using AnalysisOutput = std::array<float, 10>;

class AnalysisModelInterface : public ModelInfo {
 public:
  // Scores frames x bins complex values, oldest frame first.
  virtual AnalysisOutput process(std::span<const Complex> frames) noexcept = 0;
  virtual void reset() noexcept = 0;
};

class EnrollmentModelInterface : public ModelInfo {
 public:
  // The speaker embedding of the given frames (an owned tensor: allocates).
  virtual tarvo::Tensor process(std::span<const Complex> frames) = 0;
  virtual void reset() noexcept = 0;
};

}  // namespace model_runner
