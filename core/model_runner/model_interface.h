#pragma once
// The traits through which the processing core uses a runner. Every trait begins with the two
// ModelInfo operations; the kind's own operations follow.
//
//   EnhancementModelInterface& runner = ...;        // built once per processor
//   std::optional<float> p = runner.process(frame);  // once per hop, frame enhanced in place
//   runner.reset();                                  // stream restart
//
// A spectrum value is std::complex<float>: two f32, real part first. Runners report no errors:
// a broken invariant stops the process. The one outcome they report is set_voiceprint's.

#include <array>
#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "tarvo/tensor/tensor.h"
#include "zelmodel/metadata.h"

namespace model_runner {

using Complex = std::complex<float>;

class ModelInfo {
 public:
  ModelInfo() = default;
  ModelInfo(const ModelInfo&) = delete;
  ModelInfo& operator=(const ModelInfo&) = delete;
  virtual ~ModelInfo() = default;

  // The id of the model the runner was built from.
  [[nodiscard]] virtual std::string_view id() const = 0;
  [[nodiscard]] virtual const zelmodel::ModelMetadata& metadata() const = 0;
};

class EnhancementModelInterface : public ModelInfo {
 public:
  // Enhances one frame of bins values in place; the speech probability when the network has a
  // speech head. Allocates nothing.
  virtual std::optional<float> process(std::span<Complex> spectrum) = 0;
  // Clears the history and the recurrent states.
  virtual void reset() = 0;
};

// A speaker embedding [1, D] with the number a model must expect to accept it.
struct Voiceprint {
  tarvo::Tensor tensor;
  std::size_t id = 0;
};

// The outcome of set_voiceprint.
struct VoiceprintUpdate {
  enum class Kind : std::uint8_t { Rejected = 0, IdMismatch = 1, Stored = 2 };
  Kind kind = Kind::Rejected;
  std::size_t expected = 0;  // IdMismatch: the model's voiceprint id
  std::size_t got = 0;       // IdMismatch: the voiceprint's id

  static VoiceprintUpdate rejected() noexcept { return {Kind::Rejected, 0, 0}; }
  static VoiceprintUpdate id_mismatch(std::size_t expected, std::size_t got) noexcept {
    return {Kind::IdMismatch, expected, got};
  }
  static VoiceprintUpdate stored() noexcept { return {Kind::Stored, 0, 0}; }
  friend bool operator==(const VoiceprintUpdate&, const VoiceprintUpdate&) = default;
};

class TseEnhancementModelInterface : public EnhancementModelInterface {
 public:
  // Replaces the stored voiceprint with a copy of this one when the model accepts it.
  // Allocates (the copy); never call it concurrently with process.
  virtual VoiceprintUpdate set_voiceprint(const Voiceprint& voiceprint) = 0;
  // The stored voiceprint's values, or none.
  [[nodiscard]] virtual std::optional<std::span<const float>> voiceprint() const = 0;
};

class VadModelInterface : public ModelInfo {
 public:
  // The speech probability of the target frame; the frame is only read. Allocates nothing.
  virtual float process(std::span<const Complex> spectrum) = 0;
  virtual void reset() = 0;
};

// Ten raw scores: three risk components from the first head, then speaker reverberation,
// speaker loudness, noise, two interfering-speech scores, codec degradation and packet loss
// from the second.
struct AnalysisOutput {
  static constexpr std::size_t kSize = 10;
  std::array<float, kSize> values{};
};

class AnalysisModelInterface : public ModelInfo {
 public:
  // Scores a run of frames (bins values each, oldest first). Allocates nothing.
  virtual AnalysisOutput process(std::span<const Complex> spectra) = 0;
  virtual void reset() = 0;
};

class EnrollmentModelInterface : public ModelInfo {
 public:
  // The unit-length speaker embedding [1, 192] of a run of frames, owned by the caller.
  virtual tarvo::Tensor process(std::span<const Complex> spectra) = 0;
  virtual void reset() = 0;
};

}  // namespace model_runner
