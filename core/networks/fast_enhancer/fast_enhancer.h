#pragma once
// FastEnhancer: a convolutional encoder over a short look-ahead window, an RNN-former that
// carries recurrent memory across calls, a convolutional decoder with skip connections that
// predicts a K-tap complex filter per bin, and the multi-frame complex filter applied to the
// last K frames. One enhanced frame per call.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>

#include "networks/common/conv2d_norm_act.h"
#include "networks/common/conv2d_norm_act_pixelshuffle.h"
#include "networks/fast_enhancer/rnn_former.h"
#include "tarvo/layers/built.h"
#include "zelmodel/network.h"

namespace networks {

namespace fast_enhancer {

inline constexpr std::size_t kMaxLayers = 8;

struct Encoder {
  Conv2dNormAct input_block;
  std::array<std::optional<Conv2dNormAct>, kMaxLayers> blocks;
  std::size_t block_count = 0;
};

struct DecoderLayer {
  Conv2dNormAct merge_conv;
  Conv2dNormAct conv;
};

struct Decoder {
  std::array<std::optional<DecoderLayer>, kMaxLayers> layers;
  Conv2dNormAct merge_conv;
  Conv2dNormActPixelShuffle upsample;
  std::size_t layer_count = 0;
};

}  // namespace fast_enhancer

class FastEnhancer {
 public:
  // The network kind of the model file this network is built from.
  static constexpr zelmodel::NetworkKind kKind = zelmodel::NetworkKind::FastEnhancer;

  // Validates the record completely and refuses an inconsistent one with the first defect.
  [[nodiscard]] static tarvo::Built<std::unique_ptr<FastEnhancer>> create(const FastEnhancerParams& params);

  // Window [1, 2, bins, K], oldest frame first (consumed); result [1, 2, bins, 1] in the
  // HeapArena, the highest bin 0.
  [[nodiscard]] tarvo::TensorMut forward(tarvo::Arenas& arenas, tarvo::TensorMut window);

  // Zeroes the existing RNN-former states in place.
  void reset();

  [[nodiscard]] std::size_t frames() const { return filter_order_; }
  [[nodiscard]] const RnnFormer& rnn_former() const { return rnn_former_; }

 private:
  FastEnhancer() = default;

  fast_enhancer::Encoder encoder_;
  RnnFormer rnn_former_;
  fast_enhancer::Decoder decoder_;
  std::size_t filter_order_ = 0;
  std::size_t lookahead_ = 0;
  std::size_t bins_ = 0;
};

}  // namespace networks
