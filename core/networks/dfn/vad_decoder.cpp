/*
 * Maps an embedding to one sigmoid value per frame through convolution blocks and two linear
 * projections. build follows the feature-map size from block to block, because the first
 * projection needs the final number of features as its input width. forward runs the blocks in the
 * same order, then collapses the feature axis and after it the channel axis. build must have
 * succeeded, since both projections are dereferenced without a test.
 */
#include "networks/dfn/vad_decoder.h"

#include <algorithm>

#include "common/stop.h"
#include "networks/common/weight_checks.h"
#include "tarvo/arena/arenas.h"

namespace networks {
using tarvo::Activation;
using tarvo::Arenas;
using tarvo::build_error;
using tarvo::Built;
using tarvo::TensorMut;

// The first block and the later ones differ just in in_channels: the first takes the embedding's,
// the others c.channels.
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

Built<VadDecoder> VadDecoder::build(const VadDecoderConfig& c, const VadDecoderParams& p,
                                    std::size_t frames) {
  VadDecoder d;
  const char* first_name = "speech head first_block";
  const auto first_config = block_config(c, c.in_channels);
  // Geometry is checked before the weights, and the size found here is the input size of the next
  // block.
  auto size = Conv2dNormAct::output_size(first_config, {frames, c.feature_size}, first_name);
  if (!size) return size.error();
  auto first = Conv2dNormAct::build(first_config, p.first_block, first_name);
  if (!first) return first.error();
  d.first_block_ = std::move(first).value();
  // Slots count from 0 and the messages from 1. forward applies the same limit to count_, so
  // neither loop indexes past blocks_.
  for (std::size_t i = 1; i <= std::min(c.blocks, kMaxBlocks); ++i) {
    const auto& slot = p.blocks[i - 1];
    if (!slot) {
      return build_error("speech head block %zu: Params should exist", i);
    }
    const auto config = block_config(c, c.channels);
    size = Conv2dNormAct::output_size(config, size.value(), "speech head block");
    if (!size) return size.error();
    auto block = Conv2dNormAct::build(config, *slot, "speech head block");
    if (!block) return block.error();
    d.blocks_[i - 1] = std::move(block).value();
  }
  // An empty map would give the frequency projection no inputs or leave no frame to score.
  if (size.value().freq == 0 || size.value().time == 0) return build_error("speech head: empty feature map");
  auto frequency =
      build_linear(p.frequency_projection, size.value().freq, 1, "speech head frequency_projection");
  if (!frequency) return frequency.error();
  d.frequency_projection_ = std::move(frequency).value();
  auto channel = build_linear(p.channel_projection, c.channels, 1, "speech head channel_projection");
  if (!channel) return channel.error();
  d.channel_projection_ = std::move(channel).value();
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
  // A linear layer works on the last axis, so the channels must move there before they can be
  // reduced to one value.
  TensorMut frames_first = TensorMut::transpose_copy(z, arenas, 1, 2);
  z = TensorMut();
  TensorMut p = channel_projection_->forward(arenas, std::move(frames_first));
  p.sigmoid();
  return p;
}

}  // namespace networks
