#pragma once
// Noise gate in front of the energy VAD: it opens above -35 dBFS, closes below
// -40 dBFS after the envelope decays, holds 100 ms and ramps its gain with a
// raised-cosine shape, so that low-level residue of the enhanced signal does
// not count as speech energy.

#include <cstdint>
#include <span>

namespace processor {

class NoiseGate {
 public:
  static constexpr float kReleaseSeconds = 0.4f;
  static constexpr float kAttackSeconds = 0.006f;
  static constexpr std::uint64_t kHoldNs = 100'000'000;
  static constexpr float kOpenLevel = 0.017782794f;  // -35 dB
  static constexpr float kCloseLevel = 0.01f;        // -40 dB
  static constexpr float kEnvelopeSeconds = 0.013333334f;

  NoiseGate() noexcept { set_rate(48000); }

  // Recomputes the per-sample steps for `rate` and clears the state.
  void set_rate(std::uint32_t rate) noexcept;
  void clear() noexcept;

  // Gates `samples` in place.
  void process(std::span<float> samples) noexcept;

  [[nodiscard]] float release_step() const noexcept { return release_step_; }
  [[nodiscard]] float attack_step() const noexcept { return attack_step_; }
  [[nodiscard]] float envelope_decay() const noexcept { return envelope_decay_; }
  [[nodiscard]] std::uint64_t sample_ns() const noexcept { return sample_ns_; }
  [[nodiscard]] bool open() const noexcept { return open_; }
  [[nodiscard]] float gain() const noexcept { return gain_; }

 private:
  float rate_ = 48000.0f;
  std::uint64_t sample_ns_ = 0;
  std::uint64_t elapsed_ns_ = 0;
  float release_step_ = 0.0f;
  float attack_step_ = 0.0f;
  float envelope_decay_ = 0.0f;
  float gain_ = 0.0f;
  float envelope_ = 0.0f;
  bool open_ = false;
};

}  // namespace processor
