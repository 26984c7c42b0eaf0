/*
 * Enhances one spectrum frame by predicting complex filter coefficients and applying them to a
 * window of history. create checks the sizes and builds each block against the feature map it will
 * receive, so that forward can chain them. forward encodes the latest frames, stores one skip per
 * encoder stage, runs the RNN-former on the deepest and lets the decoder consume skips in reverse.
 * The RNN-former is what reset clears, so windows must arrive in time order between resets.
 */
#include "networks/fast_enhancer/fast_enhancer.h"

#include <algorithm>

#include "common/checked.h"
#include "common/stop.h"
#include "networks/common/complex_spectrogram_filter.h"
#include "networks/common/weight_checks.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/tensor/ops/concat.h"
#include "tarvo/tensor/ops/pad.h"

namespace networks {
using tarvo::Activation;
using tarvo::Arenas;
using tarvo::build_error;
using tarvo::Built;
using tarvo::concat_into_temporary;
using tarvo::Conv2dAlgorithm;
using tarvo::pad_into_tensor_with;
using tarvo::PadAmounts;
using tarvo::Range;
using tarvo::Tensor;
using tarvo::TensorMut;

namespace {

Conv2dNormActConfig block(std::size_t kt, std::size_t kf, std::size_t in, std::size_t out,
                          std::size_t lookahead, std::size_t stride, std::optional<Activation> activation) {
  Conv2dNormActConfig k;
  k.kernel = {kt, kf};
  k.in_channels = in;
  k.out_channels = out;
  k.lookahead = lookahead;
  k.freq_stride = stride;
  k.activation = activation;
  return k;
}

struct Plan {
  Conv2dNormActConfig input_block;
  std::array<Conv2dNormActConfig, fast_enhancer::kMaxLayers> encoder_blocks;
  Conv2dNormActConfig merge, layer_conv;
  RnnFormerSizes rnn;
};

Plan plan(const FastEnhancerParams& p) {
  Plan plan;
  const std::size_t c = p.channels, m = p.lookahead;
  plan.input_block = block(1, p.input_kernel, 2, c, 0, p.freq_stride, p.activation);
  for (std::size_t k = 1; k <= std::min(p.encoder_layers, fast_enhancer::kMaxLayers); ++k) {
    // Just the leading blocks look across frames: with lookahead 2 their time kernel is 3, while
    // later blocks use a time kernel of 1 and treat each frame by itself.
    plan.encoder_blocks[k - 1] = k <= p.lookahead_layers
                                     ? block(m + 1, p.encoder_kernel, c, c, m, 1, p.activation)
                                     : block(1, p.encoder_kernel, c, c, 0, 1, p.activation);
  }
  // Twice the channels come in because the decoder joins its running features with a skip of equal
  // width.
  plan.merge = block(1, 1, 2 * c, c, 0, 1, p.activation);
  plan.layer_conv = block(1, p.decoder_kernel, c, c, 0, 1, p.activation);
  // The frequency size is what the input stride leaves: an fft size of 512 and a stride of 4 give
  // 256 / 4 = 64. The lower bound of 1 keeps the division defined.
  plan.rnn = RnnFormerSizes{c,
                            (p.fft_size / 2) / std::max<std::size_t>(p.freq_stride, 1),
                            p.rnn_width,
                            p.subbands,
                            p.freq_hidden,
                            std::min(p.rnn_former_blocks, RnnFormer::kMaxBlocks)};
  return plan;
}

TensorMut temporary_copy(Arenas& arenas, const Tensor& t) {
  TensorMut copy = TensorMut::temporary_uninit(arenas, t.dims());
  copy.copy_from_tensor(t);
  return copy;
}

}  // namespace

// The divisor and size checks come first, since plan and the later index arithmetic rely on them;
// then the blocks are built in the order data flows. A failed step returns its error, and the
// partly filled network is destroyed with its unique_ptr.
Built<std::unique_ptr<FastEnhancer>> FastEnhancer::create(const FastEnhancerParams& p) {
  using fast_enhancer::kMaxLayers;
  // ---- validation; each block is built as it is checked
  if (p.freq_stride == 0) return build_error("FastEnhancer: frequency stride 0 (attempt to divide by zero)");
  if (p.fft_size < 2 || p.fft_size % 2 != 0)
    return build_error("FastEnhancer: fft size %zu is not even", p.fft_size);
  // f leaves out the highest bin: an fft size of 512 has 257 bins, of which 256 pass through the
  // network.
  const std::size_t f = p.fft_size / 2, s = p.freq_stride;
  if (f % s != 0)
    return build_error("FastEnhancer: %zu bins do not divide by the frequency stride %zu", f, s);
  if (p.channels == 0 || p.input_kernel == 0 || p.filter_order == 0) {
    return build_error("FastEnhancer: zero channels, input kernel or filter order");
  }
  // forward starts its encoder input at frame filter_order - 1 - lookahead, which would otherwise
  // be negative.
  if (p.lookahead >= p.filter_order) {
    return build_error("FastEnhancer: lookahead %zu needs more than the %zu frames of the history",
                       p.lookahead, p.filter_order);
  }
  if (p.encoder_layers > kMaxLayers || p.decoder_layers > kMaxLayers) {
    return build_error("FastEnhancer: %zu encoder or %zu decoder layers (at most 8)", p.encoder_layers,
                       p.decoder_layers);
  }
  // Each decoder layer takes one skip and the final merge one more, while the encoder yields
  // encoder_layers + 1. Equal counts therefore use up the skips exactly.
  if (p.decoder_layers > p.encoder_layers) {
    return build_error(
        "FastEnhancer: %zu decoder layers for %zu encoder layers (Iterator should have enough items "
        "in it)",
        p.decoder_layers, p.encoder_layers);
  }
  if (p.activation == Activation::LeakyReLU) {
    return build_error("LeakyReLU activation is not supported in Conv2dNormAct");
  }
  const Plan pl = plan(p);
  const std::size_t fs = pl.rnn.freq;
  const FeatureSize window{p.lookahead + 1, f};
  std::unique_ptr<FastEnhancer> net(new FastEnhancer());
  auto input_block =
      Conv2dNormAct::build_for(pl.input_block, p.encoder.input_block, window, "encoder input_block");
  if (!input_block) return input_block.error();
  // The input block must reduce frequency from f to fs and keep the frame count; the encoder
  // blocks below must keep both.
  const FeatureSize expected{p.lookahead + 1, fs};
  if (input_block->output != expected)
    return build_error("encoder input_block: output of %zu bins, not %zu", input_block->output.freq, fs);
  net->encoder_.input_block = std::move(input_block->block);
  for (std::size_t k = 1; k <= p.encoder_layers; ++k) {
    const auto& slot = p.encoder.blocks[k - 1];
    if (!slot) return build_error("encoder block %zu: Params should exist", k);
    auto r = Conv2dNormAct::build_for(pl.encoder_blocks[k - 1], *slot, expected, "encoder block");
    if (!r) return r.error();
    if (r->output != expected) return build_error("encoder block %zu changes the feature size", k);
    net->encoder_.blocks[k - 1] = std::move(r->block);
  }
  net->encoder_.block_count = p.encoder_layers;
  if (p.rnn_width == 0 || p.subbands == 0 || p.freq_hidden == 0) {
    return build_error("rnn-former: zero width, subbands or hidden size");
  }
  auto rnn_former = RnnFormer::build(p.rnn_former, pl.rnn);
  if (!rnn_former) return rnn_former.error();
  net->rnn_former_ = std::move(rnn_former).value();
  // Skips hold one frame, so the decoder is sized for 1 frame where the encoder was sized for
  // lookahead + 1.
  const FeatureSize frame{1, fs};
  for (std::size_t j = 0; j < p.decoder_layers; ++j) {
    const auto& slot = p.decoder.layers[j];
    if (!slot) return build_error("decoder layer %zu: Item should exist", j);
    auto merge = Conv2dNormAct::build_for(pl.merge, slot->merge_conv, frame, "decoder layer merge_conv");
    if (!merge) return merge.error();
    auto conv = Conv2dNormAct::build_for(pl.layer_conv, slot->conv, frame, "decoder layer conv");
    if (!conv) return conv.error();
    if (conv->output != frame) return build_error("decoder layer %zu changes the feature size", j);
    net->decoder_.layers[j] = fast_enhancer::DecoderLayer{std::move(merge->block), std::move(conv->block)};
  }
  net->decoder_.layer_count = p.decoder_layers;
  auto merge = Conv2dNormAct::build_for(pl.merge, p.decoder.merge_conv, frame, "decoder merge_conv");
  if (!merge) return merge.error();
  net->decoder_.merge_conv = std::move(merge->block);
  // Each filtered frame needs a real and an imaginary coefficient, and each coarse bin must supply
  // s fine bins. A filter order of 5 and a stride of 4 give 10 taps and 40 channels. An overflow
  // in either product leaves an empty optional, refused below.
  const auto taps = common::checked_mul<std::size_t>(p.filter_order, 2);
  const auto up_channels = taps ? common::checked_mul(*taps, s) : std::nullopt;
  const auto up_cols = common::checked_mul(p.channels, p.input_kernel);
  if (!up_channels || !up_cols) return build_error("decoder upsample: sizes overflow");
  if (auto check = weight_checks::dense_matrix(p.decoder.upsample_conv.conv.weight, *up_channels, *up_cols,
                                               "decoder upsample");
      !check) {
    return check.error();
  }
  if (p.decoder.upsample_conv.conv.bias) {
    if (auto check =
            weight_checks::vector(*p.decoder.upsample_conv.conv.bias, *up_channels, "decoder upsample");
        !check) {
      return check.error();
    }
  }

  auto up_conv = build_conv2d(p.decoder.upsample_conv.conv, p.channels, *up_channels, 1, {1, p.input_kernel},
                              {0, 0}, {1, 1}, {1, 1}, Conv2dAlgorithm::Plain, "decoder upsample");
  if (!up_conv) return up_conv.error();

  // ---- the rest of the network, every block built above
  auto& up = net->decoder_.upsample;
  // The two sides add up to kernel - 1, which keeps the bin count at stride 1; an even kernel puts
  // the extra bin on the second side, so 8 gives 3 and 4.
  const std::size_t half = (p.input_kernel - 1) / 2;
  up.pad = PadAmounts{half, p.input_kernel - 1 - half, 0, 0};
  up.conv = std::move(up_conv).value();
  up.upscale = s;
  up.out_channels = *taps;
  up.activation = std::nullopt;
  net->filter_order_ = p.filter_order;
  net->lookahead_ = p.lookahead;
  net->bins_ = f + 1;
  return net;
}

TensorMut FastEnhancer::forward(Arenas& arenas, TensorMut window) {
  using fast_enhancer::kMaxLayers;
  check_window(window, bins_, filter_order_);
  const std::size_t bins = window.dim(2), k = window.dim(3), f = bins - 1;
  const auto k64 = static_cast<std::int64_t>(k), m64 = static_cast<std::int64_t>(lookahead_);

  // 1. The window without its highest bin, [1, 2, F, K].
  TensorMut a = temporary_copy(arenas, window.view({Range::all(), Range::all(),
                                                    Range{0, static_cast<std::int64_t>(f)}, Range::all()}));

  // 2. Encoder input: the last M + 1 frames, [1, 2, M + 1, F].
  TensorMut e;
  {
    TensorMut by_time = TensorMut::permute_copy(a, arenas, {0, 1, 3, 2});
    // With 5 frames and lookahead 2 the range is frames 2 to 4, so index 0 of the encoder input is
    // frame 2, the one with two frames after it.
    e = temporary_copy(arenas,
                       by_time.view({Range::all(), Range::all(), Range{k64 - 1 - m64, k64}, Range::all()}));
    by_time = TensorMut();
  }

  // 3-4. Encoder; every skip keeps only its first (oldest) frame.
  std::array<std::optional<TensorMut>, kMaxLayers + 1> skips;
  auto first_frame = [&](const TensorMut& full) {
    TensorMut kept = TensorMut::heap_uninit(arenas, {1, full.dim(1), 1, full.dim(3)});
    kept.copy_from_tensor(full.view({Range::all(), Range::all(), Range::single(0), Range::all()}));
    return kept;
  };
  {
    TensorMut current = encoder_.input_block.forward(arenas, std::move(e));
    for (std::size_t i = 0; i < encoder_.block_count; ++i) {
      if (i >= kMaxLayers) common::stop("index out of bounds: the len is 8 but the index is 8");
      if (!encoder_.blocks[i]) common::stop("called `Option::unwrap()` on a `None` value");
      // The block consumes its input, yet current is still needed for the skip below, hence the
      // copy.
      TensorMut next = encoder_.blocks[i]->forward(arenas, temporary_copy(arenas, current));
      // skips[i] is what block i received; the last block's output goes into skips[block_count]
      // after the loop.
      skips[i] = first_frame(current);
      current = std::move(next);
    }
    skips[encoder_.block_count] = first_frame(current);
  }

  // 5-7. RNN-former on a copy of the deepest skip.
  if (!skips[encoder_.block_count]) common::stop("Expected tensor");
  // The decoder takes this same skip again as its first, so it must survive the call.
  TensorMut x = rnn_former_.forward(arenas, temporary_copy(arenas, *skips[encoder_.block_count]));

  // 8. Decoder: skips from the deepest.
  if (x.rank() != 4) common::stop("Unexpected shape");
  // One past the deepest index, since take_skip decrements before it reads. With 3 encoder and 2
  // decoder layers the order is skips 3 and 2, then 1 for the final merge; skip 0 is left for the
  // clean-up near the end.
  std::size_t next_skip = encoder_.block_count + 1;
  auto take_skip = [&]() -> TensorMut {
    if (next_skip == 0) common::stop("Iterator should have enough items in it");
    --next_skip;
    if (!skips[next_skip]) common::stop("Encoder output should exist");
    TensorMut skip = std::move(*skips[next_skip]);
    skips[next_skip].reset();
    return skip;
  };
  for (std::size_t j = 0; j < decoder_.layer_count; ++j) {
    if (j >= kMaxLayers) common::stop("index out of bounds: the len is 8 but the index is 8");
    if (!decoder_.layers[j]) continue;
    TensorMut skip = take_skip();
    // Joining on axis 1 stacks channels, C + C = 2C, which is the input width the merge block was
    // built for.
    TensorMut joined = concat_into_temporary(arenas, x, skip, 1);
    x = TensorMut();
    skip = TensorMut();
    x = decoder_.layers[j]->conv.forward(arenas,
                                         decoder_.layers[j]->merge_conv.forward(arenas, std::move(joined)));
  }
  {
    TensorMut skip = take_skip();
    TensorMut joined = concat_into_temporary(arenas, x, skip, 1);
    x = TensorMut();
    skip = TensorMut();
    x = decoder_.merge_conv.forward(arenas, std::move(joined));
  }
  TensorMut coefficients;
  {
    TensorMut up = decoder_.upsample.forward(arenas, std::move(x));
    // The 2 * filter_order channels split into a real and an imaginary group, and the frequency
    // size is inferred. With order 5 the 10 channels become 2 by 5.
    up.reshape_infer(1, 2, static_cast<std::int64_t>(filter_order_), -1);
    coefficients = TensorMut::permute_copy_into_output(up, arenas, {0, 1, 3, 2});
  }
  for (auto& skip : skips) skip.reset();

  // 9-10. Filter the K frames; the highest bin stays 0.
  TensorMut y = ComplexSpectrogramFilter::forward(arenas, std::move(a), std::move(coefficients));
  TensorMut out = TensorMut::heap_uninit(arenas, {1, 2, bins, 1});
  pad_into_tensor_with(y, out, PadAmounts{0, 0, 0, 1});
  y = TensorMut();
  window = TensorMut();
  return out;
}

// Touches the recurrent part alone; the blocks and sizes set by create stay valid.
void FastEnhancer::reset() { rnn_former_.reset(); }

}  // namespace networks
