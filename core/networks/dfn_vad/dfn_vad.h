#pragma once
// The DeepFilterNet voice-activity network: band and low-frequency spectrum features of a
// window of the spectrum history, the DeepFilterNet encoder and the speech head. One speech
// probability per call, for the window's target frame.

#include <cstddef>
#include <memory>

#include "networks/dfn/encoder.h"
#include "networks/dfn/erb_features.h"
#include "networks/dfn/vad_decoder.h"
#include "tarvo/layers/built.h"
#include "zelmodel/network.h"

namespace networks {

class DfnVad {
 public:
  // The network kind of the model file this network is built from.
  static constexpr zelmodel::NetworkKind kKind = zelmodel::NetworkKind::DfnVad;

  // Validates the record completely (weights, window geometry, sizes that must agree) and
  // refuses an inconsistent one; `bins` is the runner's bin count (fft_size / 2 + 1).
  [[nodiscard]] static tarvo::Built<std::unique_ptr<DfnVad>> create(const DfnVadParams& record);

  // Spectrum window [1, 2, F, df_order], oldest frame first; the probability of the target frame.
  [[nodiscard]] float forward(tarvo::Arenas& arenas, tarvo::TensorMut spectrum);

  // Zeroes the embedding GRU's state in place (when it exists).
  void reset();

  [[nodiscard]] std::size_t frames() const { return frames_; }

 private:
  DfnVad() = default;

  dfn::Encoder encoder_;
  VadDecoder vad_decoder_;
  ErbFeatures erb_features_;
  std::size_t df_bins_ = 0;
  std::size_t window_start_ = 0;
  std::size_t window_end_ = 0;
  std::size_t frames_ = 0;
  std::size_t bins_ = 0;
  float input_scale_ = 1.0f;
};

}  // namespace networks
