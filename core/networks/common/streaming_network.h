#pragma once
// The contract of a network that a runner drives one hop at a time over its spectrum history
// (DeepFilterNet, DfnVad, FastEnhancer). The runtime model builds these networks only through the
// concept, so a network kind that misses a part of it fails to compile where its runner is made.

#include <concepts>
#include <cstddef>
#include <memory>

#include "tarvo/layers/built.h"
#include "zelmodel/network.h"
#include "zelmodel/network_records.h"

namespace networks {

// The FFT size a streaming network's record was made for: its bins (fft_size / 2 + 1) must be the
// model's, or the window the runner hands over has another geometry than the network reads.
[[nodiscard]] inline std::size_t fft_size_of(const zelmodel::DeepFilterNetConfigAndParams& record) noexcept {
  return record.config.fft_size;
}
[[nodiscard]] inline std::size_t fft_size_of(const zelmodel::DfnVadParams& record) noexcept {
  return record.fft_size;
}
[[nodiscard]] inline std::size_t fft_size_of(const zelmodel::FastEnhancerParams& record) noexcept {
  return record.fft_size;
}

// The hops a streaming network holds back from the audio it enhances: it gives the frame this many
// hops before the newest one it was given (a DeepFilterNet's df_lookahead, a FastEnhancer's
// lookahead), and the dry path must wait for them. A VAD network gives no audio: none.
[[nodiscard]] inline std::size_t held_back_hops(
    const zelmodel::DeepFilterNetConfigAndParams& record) noexcept {
  return record.config.df_lookahead;
}
[[nodiscard]] inline std::size_t held_back_hops(const zelmodel::DfnVadParams&) noexcept { return 0; }
[[nodiscard]] inline std::size_t held_back_hops(const zelmodel::FastEnhancerParams& record) noexcept {
  return record.lookahead;
}

// - `Net::create(record)` builds the network from its record, or refuses it with the first defect
//   (a tarvo::BuildError); a built network is never null;
// - `frames()` is the number of spectrum frames its window spans: the runner's history depth;
// - `reset()` clears its recurrent state;
// - `Net::kKind` is the network kind of the model file it is built from;
// - `fft_size_of(record)` is the FFT size its record was made for;
// - `held_back_hops(record)` is the hops it holds back from the audio.
template <typename Net, typename Record>
concept StreamingNetwork = requires(const Record& record, Net& network, const Net& built) {
  { Net::create(record) } -> std::same_as<tarvo::Built<std::unique_ptr<Net>>>;
  { built.frames() } -> std::same_as<std::size_t>;
  network.reset();
  { Net::kKind } -> std::convertible_to<zelmodel::NetworkKind>;
  { fft_size_of(record) } -> std::same_as<std::size_t>;
  { held_back_hops(record) } -> std::same_as<std::size_t>;
};

}  // namespace networks
