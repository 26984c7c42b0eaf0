#pragma once
// What the engine needs of a runner, whatever model kind it drives. The C
// layer wraps a built runtime model in it; tests wrap scripted runners in it,
// which exercises the VAD and mixer roads without trained networks.

#include <complex>
#include <cstdint>
#include <optional>
#include <span>

namespace zel {

enum class RuntimeKind : std::uint8_t { Enhancement, TseEnhancement, Vad, Analysis, Enrollment };

class EngineRunner {
 public:
  virtual ~EngineRunner() = default;
  [[nodiscard]] virtual RuntimeKind kind() const noexcept = 0;
  // Enhancement kinds: rewrites the model-layout spectrum in place; the speech
  // probability when the network has a speech head.
  virtual std::optional<float> enhance(std::span<std::complex<float>> spectrum) noexcept = 0;
  // VAD kind: the speech probability of one frame.
  virtual float detect(std::span<const std::complex<float>> spectrum) noexcept = 0;
  // Clears the history and the recurrent state.
  virtual void reset() noexcept = 0;
  // A target-speaker runner without a stored voiceprint refuses every block.
  [[nodiscard]] virtual bool voiceprint_missing() const noexcept { return false; }
};

}  // namespace zel
