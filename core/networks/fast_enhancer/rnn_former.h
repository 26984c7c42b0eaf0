#pragma once
// The RNN-former of FastEnhancer: frequency and channel projections around a stack of blocks,
// each a time-recurrent GRU over every sub-band (state carried across calls) followed by a
// frequency MLP, both with residual connections.

#include <array>
#include <cstddef>
#include <optional>

#include "networks/common/conv2d_norm_act.h"
#include "tarvo/layers/built.h"

namespace networks {

struct RnnFormerSizes {
  std::size_t channels = 0;     // C
  std::size_t freq = 0;         // F_s
  std::size_t width = 0;        // R
  std::size_t subbands = 0;     // D
  std::size_t freq_hidden = 0;  // H
  std::size_t blocks = 0;       // blocks used (at most 8)
};

class RnnFormerBlock {
 public:
  // Builds the block's layers, once, after checking their weights against the sizes.
  [[nodiscard]] static tarvo::Built<RnnFormerBlock> build(const RnnFormerBlockParams& params,
                                                          const RnnFormerSizes& s);

  // x [T, B, D, R], consumed; result [T, B, D, R] in the HeapArena.
  [[nodiscard]] tarvo::TensorMut forward(tarvo::Arenas& arenas, tarvo::TensorMut x);
  void reset_state();
  [[nodiscard]] const std::optional<tarvo::TensorMut>& state() const { return state_; }

 private:
  std::optional<tarvo::TensorMut> state_;
  std::optional<tarvo::Gru> gru_;
  std::optional<tarvo::Linear> gru_out_, mlp_in_, mlp_out_, output_;
};

class RnnFormer {
 public:
  static constexpr std::size_t kMaxBlocks = 8;

  // Builds the projections and blocks, once, after checking their weights against the sizes.
  [[nodiscard]] static tarvo::Built<RnnFormer> build(const RnnFormerParams& params, const RnnFormerSizes& s);

  // x [1, C, 1, F_s], consumed; result [1, C, 1, F_s] in the HeapArena.
  [[nodiscard]] tarvo::TensorMut forward(tarvo::Arenas& arenas, tarvo::TensorMut x);
  void reset();
  [[nodiscard]] std::size_t block_count() const { return block_count_; }
  [[nodiscard]] const std::optional<RnnFormerBlock>& block(std::size_t i) const { return blocks_[i]; }

 private:
  static Conv2dNormActConfig projection(std::size_t in, std::size_t out);

  Conv2dNormAct channel_in_, channel_out_;
  std::array<std::optional<RnnFormerBlock>, kMaxBlocks> blocks_;
  std::optional<tarvo::Linear> freq_in_, freq_out_;
  std::size_t block_count_ = 0;
};

}  // namespace networks
