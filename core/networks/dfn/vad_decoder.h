#pragma once
// The speech head: convolution blocks over an embedding [1, 1, T, H], a projection of the
// feature axis and of the channels to one value, and a sigmoid: one speech probability a frame.

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include "networks/common/conv2d_norm_act.h"
#include "tarvo/layers/built.h"

namespace networks {

struct VadDecoderConfig {
  std::pair<std::size_t, std::size_t> kernel{1, 1};
  std::size_t feature_size = 0;
  std::size_t in_channels = 1;
  std::size_t channels = 0;
  std::size_t blocks = 0;
  std::size_t lookahead = 0;
};

class VadDecoder {
 public:
  static constexpr std::size_t kMaxBlocks = 4;

  // Builds the blocks and projections, once, after checking the weights and the geometry for an
  // embedding of `frames` frames.
  [[nodiscard]] static tarvo::Built<VadDecoder> build(const VadDecoderConfig& config,
                                                      const VadDecoderParams& params, std::size_t frames);

  // Embedding [1, 1, T, H], consumed; probabilities in the HeapArena, T values ([1, T, 1]).
  [[nodiscard]] tarvo::TensorMut forward(tarvo::Arenas& arenas, tarvo::TensorMut embedding) const;

 private:
  static Conv2dNormActConfig block_config(const VadDecoderConfig& config, std::size_t in_channels);

  Conv2dNormAct first_block_;
  std::array<std::optional<Conv2dNormAct>, kMaxBlocks> blocks_;
  std::optional<tarvo::Linear> frequency_projection_;
  std::optional<tarvo::Linear> channel_projection_;
  std::size_t count_ = 0;
};

}  // namespace networks
