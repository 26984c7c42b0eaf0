/*
 * Turns a small shape struct into a complete set of network parameters whose tensor sizes agree
 * with each other. The layer helpers draw their tensors from a WeightStore and nest into larger
 * blocks, which deep_filter_net and fast_enhancer assemble into a record. A record carries the
 * store along with the parameters, because the parameters hold views of buffers that the store
 * owns. One generator serves all draws, so the order of the helper calls decides the weights: the
 * same seed and shape give the same record, while an added or moved call changes everything drawn
 * after it.
 */
#pragma once
// Records of the enhancement networks built in memory with seeded random weights, for the tests
// that need to break one field at a time (refusals, stops) or run a network without a model file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "networks/common/records.h"

namespace dfn_test {

using tarvo::Tensor;
using tarvo::TensorMut;

// Owns the weight buffers the records borrow from.
class WeightStore {
 public:
  explicit WeightStore(std::uint32_t seed) : rng_(seed) {}
  // Fills the tensor with offset plus a uniform value between -scale and scale. The view is taken
  // before t moves into owned_, so this relies on a move leaving the buffer where it is, both here
  // and when the vector grows.
  Tensor make(std::initializer_list<std::size_t> dims, float scale = 0.3f, float offset = 0.0f) {
    TensorMut t = TensorMut::boxed(dims);
    std::uniform_real_distribution<float> u(-scale, scale);
    for (std::size_t i = 0; i < t.numel(); ++i) t.data()[i] = offset + u(rng_);
    Tensor view = t.as_view();
    owned_.push_back(std::move(t));
    return view;
  }
  // Values lie between 0.8 and 1.2, well away from zero, for the batch-norm tensors that need it.
  Tensor positive(std::size_t n) { return make({n}, 0.2f, 1.0f); }

 private:
  std::mt19937 rng_;
  // Buffers are only added, so views handed out stay usable until the store itself is destroyed.
  std::vector<TensorMut> owned_;
};

// The scale of 1 / in limits the weighted sum to the largest input magnitude, which keeps deep
// stacks of these layers from growing. For in = 6 the weights stay within about 0.167.
inline networks::LinearParams linear(WeightStore& w, std::size_t in, std::size_t out, bool bias = true) {
  networks::LinearParams p;
  p.weight = w.make({in, out}, 1.0f / static_cast<float>(in));
  if (bias) p.bias = w.make({out}, 0.1f);
  return p;
}

// cols is the number of weights per output row. With pointwise_in the first convolution gets that
// many rows and a second [out, pointwise_in] step brings them to out: out 8, cols 6, pointwise_in
// 4 gives {4, 6} and {8, 4}. The norm tensors follow out in both cases. Passing bias = false drops
// the bias of the first step, not that of the pointwise step.
inline networks::Conv2dNormActParams conv(WeightStore& w, std::size_t out, std::size_t cols,
                                          std::optional<std::size_t> pointwise_in = std::nullopt,
                                          bool norm = true, bool bias = true) {
  networks::Conv2dNormActParams p;
  p.conv.weight = w.make({pointwise_in ? *pointwise_in : out, cols}, 1.0f / static_cast<float>(cols));
  if (bias) p.conv.bias = w.make({pointwise_in ? *pointwise_in : out}, 0.1f);
  if (pointwise_in) {
    p.pointwise = networks::Conv2dParams{
        w.make({out, *pointwise_in}, 1.0f / static_cast<float>(*pointwise_in)), w.make({out}, 0.1f)};
  }
  if (norm) {
    // Braced initialisers are evaluated from left to right, so the order of the draws is fixed; as
    // arguments of an ordinary function call it would be unspecified.
    p.norm = networks::BatchNorm2dParams{w.positive(out), w.make({out}, 0.1f), w.make({out}, 0.1f),
                                         w.positive(out)};
  }
  return p;
}

inline std::size_t gcd(std::size_t a, std::size_t b) { return std::gcd(a, b); }

// The convolution record of a Conv2dNormAct with this geometry (pointwise step when separable).
inline networks::Conv2dNormActParams block(WeightStore& w, std::size_t in, std::size_t out, std::size_t kt,
                                           std::size_t kf, bool separable) {
  // A gcd of 1 falls back to a full convolution even when separable is set, as with a single input
  // channel. For in 2, out 4 and a 3 by 3 kernel g is 2, which gives a {4, 9} weight and a {4, 4}
  // pointwise step.
  const std::size_t g = separable ? gcd(in, out) : 1;
  const bool pointwise = g != 1 && !(kt == 1 && kf == 1);
  if (g == 1) return conv(w, out, in * kt * kf);
  if (pointwise) return conv(w, out, (in / g) * kt * kf, out);
  // A 1 by 1 kernel stays grouped but gets no second step: in 4 and out 10 give g = 2 and a {10,
  // 2} weight.
  return conv(w, out, (in / g) * kt * kf);
}

// Splits the layer into equal parts, so groups must divide both in and out; integer division would
// silently drop a remainder. With 8 to 60 in 2 groups, two {4, 30} weights result. Slots beyond
// groups stay empty.
inline networks::GroupedLinearParams grouped(WeightStore& w, std::size_t in, std::size_t out,
                                             std::size_t groups) {
  networks::GroupedLinearParams p;
  p.num_groups = groups;
  for (std::size_t g = 0; g < groups; ++g) p.group_layers[g] = linear(w, in / groups, out / groups);
  return p;
}

inline zelmodel::GruParams gru(WeightStore& w, std::size_t in, std::size_t hidden, std::size_t layers) {
  zelmodel::GruParams p;
  p.num_layers = layers;
  for (std::size_t i = 0; i < layers; ++i) {
    // Layers after the first read the hidden output of the layer below. The factor 3 in the shapes
    // packs the three GRU gates side by side, so hidden 8 gives 24 columns.
    const std::size_t k = i == 0 ? in : hidden;
    p.layers[i] = zelmodel::GruLayerParams{w.make({k, 3 * hidden}, 0.4f), w.make({hidden, 3 * hidden}, 0.4f),
                                           w.make({3 * hidden}, 0.1f), w.make({3 * hidden}, 0.1f)};
  }
  return p;
}

// The grouped input layer already maps to hidden, so the recurrent layers run from hidden to
// hidden whatever in is. Without out the output layer stays unset and the caller gets hidden
// values.
inline networks::SqueezedGruParams squeezed(WeightStore& w, std::size_t in, std::size_t hidden,
                                            std::size_t layers, std::size_t groups,
                                            std::optional<std::size_t> out) {
  networks::SqueezedGruParams p;
  p.input_layer = grouped(w, in, hidden, groups);
  p.gru = gru(w, hidden, hidden, layers);
  if (out) p.output_layer = grouped(w, hidden, *out, groups);
  return p;
}

// A triangular-ish filterbank [F, E] and its inverse [E, F].
inline void filterbanks(WeightStore& w, std::size_t bins, std::size_t bands, Tensor& fb, Tensor& inverse) {
  // Both matrices are drawn independently with entries between 0 and 1, so their shapes fit
  // together but their product is not an identity.
  fb = w.make({bins, bands}, 0.5f, 0.5f);
  inverse = w.make({bands, bins}, 0.5f, 0.5f);
}

// The defaults are tiny and mutually consistent: 17 bins, 5 frames, and 8 bands that divide evenly
// by 4. When changing a field, keep bands a multiple of 4 and the layer widths divisible by
// groups.
struct DfnShape {
  std::size_t fft = 32, hop = 16, bands = 8, df_bins = 6, order = 5, lookahead = 2, feature_lookahead = 0;
  std::size_t k = 3, kf = 3, ckt = 2, ckf = 3, channels = 4, hidden = 8, layers = 1, groups = 1;
  bool separable = false;
  bool vad = false;
  std::size_t vad_blocks = 1;
  bool film = false;
};

inline networks::dfn::EncoderParams encoder(WeightStore& w, const DfnShape& s) {
  const std::size_t c = s.channels;
  const std::size_t e4 = s.bands / 4;
  // Half of the filtered bins, rounded up: 6 gives 3. The projection then maps 3 * 4 = 12 values
  // to 2 * 4 = 8, the size of the band branch, and the GRU input of 16 has room for both.
  const std::size_t d2 = (s.df_bins + 1) / 2;
  networks::dfn::EncoderParams e;
  e.band_conv0 = block(w, 1, c, s.k, s.kf, s.separable);
  e.band_conv1 = block(w, c, c, s.ckt, s.ckf, s.separable);
  e.band_conv2 = block(w, c, c, s.ckt, s.ckf, s.separable);
  e.band_conv3 = block(w, c, c, s.ckt, s.ckf, s.separable);
  e.spectrum_conv0 = block(w, 2, c, s.k, s.kf, s.separable);
  e.spectrum_conv1 = block(w, c, c, s.ckt, s.ckf, s.separable);
  e.spectrum_projection = grouped(w, d2 * c, e4 * c, s.groups);
  e.embedding_gru = squeezed(w, 2 * e4 * c, s.hidden, s.layers, s.groups, std::nullopt);
  return e;
}

// The first block reads one channel with 3 weights per row, while later blocks read all channels,
// hence channels * 3 columns. num_blocks keeps the requested count even though at most 4 slots are
// filled.
inline networks::VadDecoderParams vad_decoder(WeightStore& w, std::size_t channels, std::size_t blocks,
                                              std::size_t hidden) {
  networks::VadDecoderParams v;
  v.first_block = conv(w, channels, 1 * 1 * 3);
  v.frequency_projection = linear(w, hidden, 1);
  v.channel_projection = linear(w, channels, 1);
  v.num_blocks = blocks;
  for (std::size_t i = 0; i < blocks && i < 4; ++i) v.blocks[i] = conv(w, channels, channels * 3);
  return v;
}

// store is declared first and therefore destroyed last, after the parameters that view its
// buffers. Moving the record moves the pointer, not the store.
struct DfnRecord {
  std::unique_ptr<WeightStore> store;
  networks::DeepFilterNetConfig config;
  networks::DeepFilterNetParams params;
};

inline DfnRecord deep_filter_net(const DfnShape& s, std::uint32_t seed = 1) {
  DfnRecord r{std::make_unique<WeightStore>(seed), {}, {}};
  WeightStore& w = *r.store;
  auto& c = r.config;
  c.fft_size = s.fft;
  c.hop_size = s.hop;
  c.erb_bands = s.bands;
  c.df_bins = s.df_bins;
  c.df_order = s.order;
  c.df_lookahead = s.lookahead;
  c.feature_lookahead = s.feature_lookahead;
  c.input_kernel = {s.k, s.kf};
  c.conv_kernel = {s.ckt, s.ckf};
  c.conv_channels = s.channels;
  c.separable = s.separable;
  c.hidden_size = s.hidden;
  c.encoder_layers = s.layers;
  c.erb_decoder_layers = s.layers;
  c.df_decoder_layers = s.layers;
  c.linear_groups = s.groups;
  if (s.vad) c.vad = zelmodel::deep_filter_net::VadConfig{{0, 3, {1, 3}, s.vad_blocks, 0}};
  // 6 and 5 must match the conditioning layers built below, 6 to 5 and then 5 to 2 * hidden.
  if (s.film) c.speaker_fusion = networks::SpeakerFusionConfig{s.hidden, 6, 5};
  auto& p = r.params;
  const std::size_t bins = s.fft / 2 + 1, ch = s.channels, e4c = (s.bands / 4) * ch;
  filterbanks(w, bins, s.bands, p.erb_filterbank, p.erb_inverse);
  p.encoder = encoder(w, s);
  auto& d = p.erb_decoder;
  d.gru = squeezed(w, s.hidden, s.hidden, s.layers, s.groups, e4c);
  d.pathway_conv3 = block(w, ch, ch, 1, 1, s.separable);
  d.middle_conv = block(w, ch, ch, s.ckt, s.ckf, s.separable);
  d.pathway_conv2 = block(w, ch, ch, 1, 1, s.separable);
  d.pathway_conv1 = block(w, ch, ch, 1, 1, s.separable);
  d.pathway_conv0 = block(w, ch, ch, 1, 1, s.separable);
  // With a single output channel the gcd is 1, so this is a full convolution of 4 * 6 = 24 columns
  // even in a separable record.
  d.mask_conv = block(w, ch, 1, s.ckt, s.ckf, s.separable);
  // Built with conv directly, because block would give the first separable step 8 rows, one per
  // output, where ch = 4 rows are wanted. The separable form is {4, 6} plus {8, 4}, the plain one
  // {8, 24}.
  for (auto* up : {&d.upsample_block2, &d.upsample_block1}) {
    *up = s.separable ? conv(w, 2 * ch, s.ckt * s.ckf, ch) : conv(w, 2 * ch, ch * s.ckt * s.ckf);
  }
  p.df_decoder.gru = squeezed(w, s.hidden, s.hidden, s.layers, s.groups, std::nullopt);
  p.df_decoder.pathway_conv = block(w, ch, 2 * s.order, 1, 1, s.separable);
  // Two values per filter tap and bin: 6 bins * 2 * 5 taps = 60 outputs.
  p.df_decoder.output_layer = grouped(w, s.hidden, s.df_bins * 2 * s.order, s.groups);
  // The optional parts are drawn last, so switching one on leaves the encoder and decoder weights
  // of the same seed unchanged.
  if (s.vad) p.vad_decoder = vad_decoder(w, 3, s.vad_blocks, s.hidden);
  if (s.film) p.film = networks::FilmFusionParams{linear(w, 6, 5), linear(w, 5, 2 * s.hidden)};
  return r;
}

struct FeShape {
  std::size_t fft = 32, channels = 4, input_kernel = 3, stride = 2, decoder_kernel = 3, decoder_layers = 2,
              encoder_kernel = 3, lookahead = 1, encoder_layers = 2, lookahead_layers = 1, order = 3,
              blocks = 2, width = 6, subbands = 4, freq_hidden = 5;
  tarvo::Activation activation = tarvo::Activation::SiLU;
};

// Here the sizes and the weights live together in params; the ownership rule is that of DfnRecord,
// with the store outliving the views.
struct FeRecord {
  std::unique_ptr<WeightStore> store;
  networks::FastEnhancerParams params;
};

inline FeRecord fast_enhancer(const FeShape& s, std::uint32_t seed = 2) {
  FeRecord r{std::make_unique<WeightStore>(seed), {}};
  WeightStore& w = *r.store;
  auto& p = r.params;
  p.fft_size = s.fft;
  p.channels = s.channels;
  p.input_kernel = s.input_kernel;
  p.freq_stride = s.stride;
  p.decoder_kernel = s.decoder_kernel;
  p.decoder_layers = s.decoder_layers;
  p.encoder_kernel = s.encoder_kernel;
  p.lookahead = s.lookahead;
  p.encoder_layers = s.encoder_layers;
  p.lookahead_layers = s.lookahead_layers;
  p.filter_order = s.order;
  p.rnn_former_blocks = s.blocks;
  p.rnn_width = s.width;
  p.subbands = s.subbands;
  p.freq_hidden = s.freq_hidden;
  p.activation = s.activation;
  // fft / 2 leaves out the top bin: 32 gives 16 of the 17 bins, and a stride of 2 reduces them to
  // 8.
  const std::size_t c = s.channels, fs = (s.fft / 2) / s.stride;
  p.encoder.num_blocks = s.encoder_layers;
  p.encoder.input_block = conv(w, c, 2 * s.input_kernel);
  for (std::size_t k = 1; k <= s.encoder_layers; ++k) {
    // The first lookahead_layers blocks span lookahead + 1 frames and the rest a single one. By
    // default block 1 has 4 * 2 * 3 = 24 columns and block 2 has 12.
    const std::size_t kt = k <= s.lookahead_layers ? s.lookahead + 1 : 1;
    p.encoder.blocks[k - 1] = conv(w, c, c * kt * s.encoder_kernel);
  }
  p.rnn_former.freq_in = linear(w, fs, s.subbands);
  p.rnn_former.freq_out = linear(w, s.subbands, fs);
  p.rnn_former.channel_in = conv(w, s.width, c);
  p.rnn_former.channel_out = conv(w, c, s.width);
  p.rnn_former.num_blocks = s.blocks;
  // Filling stops at the 8 slots, while num_blocks above keeps the requested count.
  for (std::size_t b = 0; b < s.blocks && b < 8; ++b) {
    p.rnn_former.blocks[b] = networks::RnnFormerBlockParams{
        gru(w, s.width, s.width, 1), linear(w, s.width, s.width), linear(w, s.subbands, s.freq_hidden),
        linear(w, s.freq_hidden, s.subbands), linear(w, s.width, s.width)};
  }
  p.decoder.num_layers = s.decoder_layers;
  p.decoder.merge_conv = conv(w, c, 2 * c);
  // Rows are 2 * order * stride, 12 by default, so one convolution delivers all taps for each of
  // the upsampled positions. It is built without a norm but keeps its bias.
  p.decoder.upsample_conv = conv(w, 2 * s.order * s.stride, c * s.input_kernel, std::nullopt, false);
  for (std::size_t j = 0; j < s.decoder_layers && j < 8; ++j) {
    p.decoder.layers[j] = zelmodel::DecoderLayerParams{conv(w, c, 2 * c), conv(w, c, c * s.decoder_kernel)};
  }
  return r;
}

}  // namespace dfn_test
