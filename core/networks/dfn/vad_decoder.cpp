#include "networks/dfn/vad_decoder.h"

#include <algorithm>

#include "common/stop.h"
#include "networks/common/weight_checks.h"
#include "tarvo/arena/arenas.h"

namespace tarvo {

Conv2dNormActConfig VadDecoder::block_config(const VadDecoderConfig& c, std::size_t in_channels) {
  Conv2dNormActConfig k;
  k.kernel = c.kernel;
  k.in_channels = in_channels;
  k.out_channels = c.channels;
  k.lookahead = c.lookahead;
  k.freq_stride = 1;
  k.freq_dilation = 1;
  k.activation = Activation::ReLU;
  k.freq_padding = true;
  k.time_padding = false;
  k.separable = false;
  k.norm = true;
  return k;
}

std::optional<BuildError> VadDecoder::check(const VadDecoderConfig& c, const VadDecoderParams& p,
                                            std::size_t frames) {
  auto size = Conv2dNormAct::check(block_config(c, c.in_channels), p.first_block, {frames, c.feature_size},
                                   "speech head first_block");
  if (!size) return size.error();
  for (std::size_t i = 1; i <= std::min(c.blocks, kMaxBlocks); ++i) {
    const auto& slot = p.blocks[i - 1];
    if (!slot) return build_error("speech head block %zu: Params should exist", i);
    size = Conv2dNormAct::check(block_config(c, c.channels), *slot, size.value(), "speech head block");
    if (!size) return size.error();
  }
  if (size.value().freq == 0 || size.value().time == 0) return build_error("speech head: empty feature map");
  if (auto layer =
          build_linear(p.frequency_projection, size.value().freq, 1, "speech head frequency_projection");
      !layer)
    return layer.error();
  if (auto layer = build_linear(p.channel_projection, c.channels, 1, "speech head channel_projection");
      !layer)
    return layer.error();
  return std::nullopt;
}

VadDecoder VadDecoder::create(const VadDecoderConfig& c, const VadDecoderParams& p) {
  VadDecoder d;
  d.first_block_ = Conv2dNormAct::create(block_config(c, c.in_channels), p.first_block);
  for (std::size_t i = 1; i <= std::min(c.blocks, kMaxBlocks); ++i) {
    if (!p.blocks[i - 1]) common::stop("Params should exist");
    d.blocks_[i - 1] = Conv2dNormAct::create(block_config(c, c.channels), *p.blocks[i - 1]);
  }
  d.frequency_projection_ = make_linear(p.frequency_projection, c.feature_size, 1);
  d.channel_projection_ = make_linear(p.channel_projection, c.channels, 1);
  d.count_ = c.blocks;
  return d;
}

TensorMut VadDecoder::forward(Arenas& arenas, TensorMut embedding) const {
  TensorMut y = first_block_.forward(arenas, std::move(embedding));
  for (std::size_t i = 0; i < std::min(count_, kMaxBlocks); ++i) {
    if (!blocks_[i]) common::stop("Expected block");
    y = blocks_[i]->forward(arenas, std::move(y));
  }
  // [1, ch, T, H] -> [1, ch, T, 1] -> [1, ch, T] -> [1, T, ch] -> [1, T, 1].
  TensorMut z = frequency_projection_->forward(arenas, std::move(y));
  z.flatten_range();
  TensorMut frames_first = TensorMut::transpose_copy(z, arenas, 1, 2);
  z = TensorMut();
  TensorMut p = channel_projection_->forward(arenas, std::move(frames_first));
  p.sigmoid();
  return p;
}

}  // namespace tarvo
