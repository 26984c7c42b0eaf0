/*
 * Builds the network once from settings and weights, then turns each window of spectrum frames
 * into one enhanced frame. Creation checks each block's output size against the block or sum that
 * takes it next, so the forward pass can chain them without repeating those tests. A forward pass
 * scales the window, encodes part of it into one embedding plus skip maps, and feeds these to two
 * decoders: one yields band gains, the other filter coefficients for the low bins. Filtered low
 * bins and untouched upper bins are joined, multiplied by the gains and scaled back. The GRUs hold
 * state between calls, so windows of one stream must arrive in order, with a reset before an
 * unrelated stream.
 */
#include "networks/dfn/deep_filter_net.h"

#include <algorithm>
#include <cstdio>
#include <span>

#include "common/checked.h"
#include "common/stop.h"
#include "networks/common/complex_spectrogram_filter.h"
#include "networks/common/weight_checks.h"
#include "networks/dfn/input_features.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/tensor/ops/concat.h"

namespace networks {
using tarvo::Activation;
using tarvo::activation_name;
using tarvo::Arenas;
using tarvo::build_error;
using tarvo::BuildError;
using tarvo::Built;
using tarvo::concat_into_temporary;
using tarvo::Conv2dAlgorithm;
using tarvo::matmul;
using tarvo::PadAmounts;
using tarvo::Range;
using tarvo::Tensor;
using tarvo::TensorMut;

namespace {

using Pair = std::pair<std::size_t, std::size_t>;

// Blocks of the decoders: stride 1, dilation 1, lookahead 0, both paddings, norm, ReLU.
Conv2dNormActConfig decoder_conv(const DeepFilterNetConfig& c, Pair kernel, std::size_t in, std::size_t out,
                                 std::optional<Activation> activation = Activation::ReLU) {
  // Stride, dilation, lookahead, padding and norm are left at the defaults of Conv2dNormActConfig,
  // so a change of those defaults also changes the decoders.
  Conv2dNormActConfig k;
  k.kernel = kernel;
  k.in_channels = in;
  k.out_channels = out;
  k.activation = activation;
  k.separable = c.separable;
  return k;
}

// The sub-pixel upsampling block of the ERB decoder (factor 2 along frequency).
Built<Conv2dNormActPixelShuffle> build_upsample(const DeepFilterNetConfig& c, const Conv2dNormActParams& p,
                                                const char* name) {
  namespace wc = weight_checks;
  const std::size_t ch = c.conv_channels;
  const auto [kt, kf] = c.conv_kernel;
  const auto taps = common::checked_mul(kt, kf);
  // The convolution must yield twice the channels because the pixel shuffle trades them for
  // frequency: 64 channels by 8 bands become 128 by 8, then 64 by 16.
  const auto doubled = common::checked_mul<std::size_t>(ch, 2);
  if (!taps || !doubled) return build_error("%s: sizes overflow", name);
  if (c.separable) {
    // The depthwise kernel has one row of taps per input channel and keeps ch channels; the
    // pointwise kernel checked below does the doubling.
    if (auto check = wc::dense_matrix(p.conv.weight, ch, *taps, name); !check) return check.error();
    if (p.conv.bias) {
      if (auto check = wc::vector(*p.conv.bias, ch, name); !check) return check.error();
    }
    if (!p.pointwise) {
      return build_error(
          "%s: Conv2dNormAct is configured with a separable layer but no weights were provided", name);
    }
    if (auto check = wc::dense_matrix(p.pointwise->weight, *doubled, ch, name); !check) return check.error();
    if (p.pointwise->bias) {
      if (auto check = wc::vector(*p.pointwise->bias, *doubled, name); !check) return check.error();
    }
  } else {
    // Without separation each output channel has taps for every input channel: with ch = 64 and a
    // 2 x 3 kernel the matrix is 128 rows by 384 columns.
    const auto cols = common::checked_mul(ch, *taps);
    if (!cols) return build_error("%s: sizes overflow", name);
    if (auto check = wc::dense_matrix(p.conv.weight, *doubled, *cols, name); !check) return check.error();
    if (p.conv.bias) {
      if (auto check = wc::vector(*p.conv.bias, *doubled, name); !check) return check.error();
    }
  }
  if (!p.norm)
    return build_error("%s: Conv2dNormAct is configured with a norm layer but no weights were provided",
                       name);
  // The norm runs after the channels are doubled and before the shuffle halves them again, so its
  // four vectors have 2 * ch values.
  for (const Tensor* t : {&p.norm->weight, &p.norm->bias, &p.norm->running_mean, &p.norm->running_var}) {
    if (auto check = wc::vector(*t, *doubled, name); !check) return check.error();
  }
  Conv2dNormActPixelShuffle block;
  // Frequency gets kf - 1 cells in total, with the odd one on the second side: kf = 3 gives 1 and
  // 1, kf = 4 gives 1 and 2. Time gets kt - 1 cells on one side only. Both sizes therefore stay as
  // they were before the upscale. The caller must have ruled out a zero kernel size, since the
  // unsigned subtractions would wrap.
  block.pad = PadAmounts{(kf - 1) / 2, (kf - 1) - (kf - 1) / 2, kt - 1, 0};
  const Pair kernel = c.conv_kernel;
  if (c.separable) {
    // The convolutions are built with no padding of their own, because block.pad already accounts
    // for it. With a single channel, one group per channel is the same as one group, so the plain
    // algorithm is chosen.
    auto conv = build_conv2d(p.conv, ch, ch, ch, kernel, {0, 0}, {1, 1}, {1, 1},
                             ch == 1 ? Conv2dAlgorithm::Plain : Conv2dAlgorithm::Depthwise, name);
    if (!conv) return conv.error();
    auto pointwise = build_conv2d(*p.pointwise, ch, *doubled, 1, {1, 1}, {0, 0}, {1, 1}, {1, 1},
                                  Conv2dAlgorithm::Plain, name);
    if (!pointwise) return pointwise.error();
    block.conv = std::move(conv).value();
    block.pointwise = std::move(pointwise).value();
  } else {
    auto conv =
        build_conv2d(p.conv, ch, *doubled, 1, kernel, {0, 0}, {1, 1}, {1, 1}, Conv2dAlgorithm::Plain, name);
    if (!conv) return conv.error();
    block.conv = std::move(conv).value();
  }
  auto norm = build_batch_norm2d(*p.norm, *doubled, name);
  if (!norm) return norm.error();
  block.norm = std::move(norm).value();
  block.upscale = 2;
  block.out_channels = ch;
  block.activation = Activation::ReLU;
  return block;
}

// Turns a size mismatch between two feature maps into a build error; create uses it for maps that
// forward adds together or passes on.
Built<void> same_size(FeatureSize a, FeatureSize b, const char* what) {
  if (a == b) return {};
  return build_error("%s: feature maps of (%zu, %zu) and (%zu, %zu) do not match", what, a.time, a.freq,
                     b.time, b.freq);
}

}  // namespace

// Checks and builds in the order of the data flow, because later sizes come from the encoder's
// results. An early return drops the half-built network through its unique_ptr, so the caller
// receives either a complete network or an error.
Built<std::unique_ptr<DeepFilterNet>> DeepFilterNet::create(const DeepFilterNetConfig& c,
                                                            const DeepFilterNetParams& p) {
  // ---- validation of everything the forward pass relies on; each block is built as it is checked
  if (c.upsample == UpsampleConv::Transposed) {
    return build_error("not implemented: Transposed upsampling convolution not supported yet");
  }
  if (c.fft_size == 0 || c.fft_size % 2 != 0)
    return build_error("DeepFilterNet: fft size %zu is not even", c.fft_size);
  const std::size_t bins = c.fft_size / 2 + 1;
  if (auto check = dfn::check_input_scale(c.fft_size, c.hop_size); !check) return check.error();
  const std::size_t o = c.df_order, a = c.df_lookahead, l = c.feature_lookahead, k = c.input_kernel.first;
  // a < o is tested first so that o - a cannot wrap. l <= a keeps the window's end, l + (o - a),
  // within the o frames of history, and the limit on k keeps the window's start from falling below
  // zero.
  if (a >= o || l > a || k == 0 || k > l + (o - a)) {
    return build_error(
        "DeepFilterNet: window geometry (order %zu, lookahead %zu, feature lookahead %zu, kernel %zu) "
        "does not fit the history",
        o, a, l, k);
  }
  if (c.df_bins == 0 || c.df_bins > bins) {
    return build_error("DeepFilterNet: %zu deep-filter bins for %zu bins", c.df_bins, bins);
  }
  const std::size_t e = c.erb_bands, ch = c.conv_channels, h = c.hidden_size;
  if (auto check = dfn::check_filterbank(p.erb_filterbank, bins, e); !check) return check.error();
  if (auto check = weight_checks::matrix(p.erb_inverse, e, bins, "erb_inverse"); !check) return check.error();
  const dfn::EncoderConfig ec{e, c.df_bins,        ch, c.input_kernel, c.conv_kernel, c.linear_groups,
                              h, c.encoder_layers, l,  c.separable};
  std::unique_ptr<DeepFilterNet> net(new DeepFilterNet());
  // The encoder sees k frames, exactly the time length of its input kernel, and that kernel runs
  // without time padding, so the frames should collapse into one. The test below confirms it,
  // since the decoders are sized for a single frame.
  auto encoder = dfn::Encoder::build(ec, p.encoder, k);
  if (!encoder) return encoder.error();
  net->encoder_ = std::move(encoder).value();
  const dfn::EncoderSizes s = net->encoder_.sizes();
  if (s.e3.time != 1) return build_error("DeepFilterNet: the encoder yields more than one frame");
  const FeatureSize e3 = s.e3;

  // ERB decoder: GRU output reshaped to [1, T, E/4, C] must be e3's map.
  const auto ec4 = common::checked_mul(e, ch);
  if (!ec4 || e / 4 != e3.freq) {
    return build_error("DeepFilterNet: %zu bands do not reduce to the %zu encoder bands", e, e3.freq);
  }
  const auto& d = p.erb_decoder;
  SqueezedGruConfig erb_gru{*ec4 / 4, c.erb_decoder_layers, c.linear_groups, true, true, h, h};
  auto erb_gru_block = SqueezedGru::build(erb_gru, d.gru, "erb decoder gru");
  if (!erb_gru_block) return erb_gru_block.error();
  net->erb_decoder_.gru = std::move(erb_gru_block).value();
  const Pair one{1, 1};
  // Ties one decoder convolution's weights and settings to the map it will receive and to its
  // place in the network, so that a single loop can check and build them all.
  struct Step {
    const Conv2dNormActParams* params;
    Conv2dNormActConfig config;
    FeatureSize input;
    const char* name;
    Conv2dNormAct* block;
  };
  const Activation mask_activation = c.mask_activation.value_or(Activation::Sigmoid);
  auto& erb = net->erb_decoder_;
  // The order counts: outs is read by position below, from 0 for pathway_conv3 to 5 for mask_conv.
  // Each pathway convolution takes the encoder map of its own level, while mask_conv takes a map
  // of e0's size because that is what the last sum yields.
  const Step steps[] = {
      {&d.pathway_conv3, decoder_conv(c, one, ch, ch), e3, "erb decoder pathway_conv3", &erb.pathway_conv3},
      {&d.middle_conv, decoder_conv(c, c.conv_kernel, ch, ch), e3, "erb decoder middle_conv",
       &erb.middle_conv},
      {&d.pathway_conv2, decoder_conv(c, one, ch, ch), s.e2, "erb decoder pathway_conv2", &erb.pathway_conv2},
      {&d.pathway_conv1, decoder_conv(c, one, ch, ch), s.e1, "erb decoder pathway_conv1", &erb.pathway_conv1},
      {&d.pathway_conv0, decoder_conv(c, one, ch, ch), s.e0, "erb decoder pathway_conv0", &erb.pathway_conv0},
      {&d.mask_conv, decoder_conv(c, c.conv_kernel, ch, 1, mask_activation), s.e0, "erb decoder mask_conv",
       &erb.mask_conv},
  };
  FeatureSize outs[6];
  for (std::size_t i = 0; i < 6; ++i) {
    auto r = Conv2dNormAct::build_for(steps[i].config, *steps[i].params, steps[i].input, steps[i].name);
    if (!r) return r.error();
    *steps[i].block = std::move(r->block);
    outs[i] = r->output;
  }
  // These comparisons follow the sums in forward from the narrowest level outwards. With 32 bands
  // the maps are 8 wide at e3 and e2, 16 at e1 and 32 at e0, so each upsampling block has to
  // bridge exactly a factor of two.
  if (auto same = same_size(outs[0], e3, "erb decoder pathway_conv3"); !same) return same.error();
  if (auto same = same_size(outs[1], s.e2, "erb decoder middle_conv and pathway_conv2"); !same) {
    return same.error();
  }
  if (auto same = same_size(outs[2], s.e2, "erb decoder pathway_conv2"); !same) return same.error();
  // Each upsampling block keeps time and frequency, then doubles frequency.
  if (auto same =
          same_size({s.e2.time, s.e2.freq * 2}, s.e1, "erb decoder upsample_block2 and pathway_conv1");
      !same) {
    return same.error();
  }
  if (auto same = same_size(outs[3], s.e1, "erb decoder pathway_conv1"); !same) return same.error();
  if (auto same =
          same_size({s.e1.time, s.e1.freq * 2}, s.e0, "erb decoder upsample_block1 and pathway_conv0");
      !same) {
    return same.error();
  }
  if (auto same = same_size(outs[4], s.e0, "erb decoder pathway_conv0"); !same) return same.error();
  // The mask must hold one value per ERB band for one frame, because forward views it as a [T, E]
  // matrix.
  if (auto same = same_size(outs[5], {1, e}, "erb decoder mask_conv"); !same) return same.error();
  // Must come before the upsampling blocks are built, whose padding subtracts one from both kernel
  // sizes.
  if (c.conv_kernel.first == 0 || c.conv_kernel.second == 0)
    return build_error("DeepFilterNet: empty conv kernel");
  auto upsample2 = build_upsample(c, d.upsample_block2, "erb decoder upsample_block2");
  if (!upsample2) return upsample2.error();
  auto upsample1 = build_upsample(c, d.upsample_block1, "erb decoder upsample_block1");
  if (!upsample1) return upsample1.error();

  // DF decoder.
  const auto coefs = common::checked_mul<std::size_t>(o, 2);
  const auto df_out = coefs ? common::checked_mul(c.df_bins, *coefs) : std::nullopt;
  if (!df_out) return build_error("DeepFilterNet: deep-filter sizes overflow");
  // Maps the first spectrum feature map to 2 * o channels over the same df_bins, so that forward
  // can add it to the GRU branch value by value.
  auto pathway = Conv2dNormAct::build_for(decoder_conv(c, one, ch, *coefs), p.df_decoder.pathway_conv, s.c0,
                                          "df decoder pathway_conv");
  if (!pathway) return pathway.error();
  if (auto same = same_size(pathway->output, {1, c.df_bins}, "df decoder pathway_conv"); !same) {
    return same.error();
  }
  net->df_decoder_.pathway_conv = std::move(pathway->block);
  // No output width is set here; output_layer takes the GRU's result at width h and expands it to
  // the coefficients.
  SqueezedGruConfig df_gru{std::nullopt, c.df_decoder_layers, c.linear_groups, true, true, h, h};
  auto df_gru_block = SqueezedGru::build(df_gru, p.df_decoder.gru, "df decoder gru");
  if (!df_gru_block) return df_gru_block.error();
  net->df_decoder_.gru = std::move(df_gru_block).value();
  auto output_layer = GroupedLinear::build({h, *df_out, c.linear_groups}, p.df_decoder.output_layer,
                                           "df decoder output_layer");
  if (!output_layer) return output_layer.error();
  net->df_decoder_.output_layer = std::move(output_layer).value();
  const Activation filter_activation = c.filter_activation.value_or(Activation::Tanh);
  // Refused here so that the default case of the switch in forward, which stops, is not reached by
  // a network that was built.
  if (filter_activation != Activation::Tanh && filter_activation != Activation::Linear) {
    const auto name = activation_name(filter_activation);
    return build_error("Unsupported activation %.*s in DfDecoder", static_cast<int>(name.size()),
                       name.data());
  }

  // Speech head and speaker conditioning.
  if (c.vad) {
    if (!p.vad_decoder) return build_error("Expected VAD decoder params");
    const VadDecoderConfig vad_config{c.vad->kernel, h, 1, c.vad->channels, c.vad->blocks, c.vad->lookahead};
    auto vad_decoder = VadDecoder::build(vad_config, *p.vad_decoder, 1);
    if (!vad_decoder) return vad_decoder.error();
    net->vad_decoder_ = std::move(vad_decoder).value();
  }
  std::optional<FilmFusion> film;
  if (c.speaker_fusion) {
    if (!p.film) return build_error("Expected conditioner params");
    const auto& f = *c.speaker_fusion;
    const std::size_t hidden = f.hidden_size.value_or(f.embedding_size);
    // The second layer yields a scale and an offset for each feature, hence twice the feature
    // size.
    const auto film_out = common::checked_mul<std::size_t>(f.feature_size, 2);
    if (!film_out) return build_error("film: sizes overflow");
    // The conditioning works on the encoder's embedding, which has h values per frame, so any
    // other width would misplace the rows.
    if (f.feature_size != h) {
      return build_error("film: feature size %zu differs from the embedding width %zu", f.feature_size, h);
    }
    auto first = build_linear(p.film->first, f.embedding_size, hidden, "film first");
    if (!first) return first.error();
    auto second = build_linear(p.film->second, hidden, *film_out, "film second");
    if (!second) return second.error();
    film = FilmFusion{std::move(first).value(), std::move(second).value(), f.feature_size};
  }

  // ---- the rest of the network, every block built above
  net->upsample_blocks_[0] = std::move(upsample2).value();
  // Slot 0 holds upsample_block2, the one that runs first in forward: it lifts e2's width to e1's,
  // and slot 1 then lifts e1's to e0's.
  net->upsample_blocks_[1] = std::move(upsample1).value();
  net->df_decoder_.df_bins = c.df_bins;
  net->df_decoder_.channels = *coefs;
  net->df_decoder_.activation = filter_activation;
  net->film_ = std::move(film);
  net->erb_features_ = ErbFeatures{p.erb_filterbank.as_view(), true};
  net->erb_inverse_ = p.erb_inverse.as_view();
  net->df_bins_ = c.df_bins;
  // Example: order 5, lookahead 2, feature lookahead 2 and kernel 3 give end = 2 + 3 = 5, start =
  // 2 and target frame 2. The encoder then reads frames 2 to 4, and the enhanced frame has two
  // newer frames after it.
  net->window_end_ = l + (o - a);
  net->window_start_ = net->window_end_ - k;
  net->target_frame_ = o - a - 1;
  net->frames_ = o;
  net->bins_ = bins;
  net->erb_bands_ = e;
  net->input_scale_ = dfn::input_scale(c.fft_size, c.hop_size);
  return net;
}

// Derives a scale and an offset per feature from the voiceprint and applies them to each frame of
// the embedding. Both arguments are consumed, and the result is a new [batch, frames, features]
// tensor. The caller must have checked that film_ is set.
TensorMut DeepFilterNet::film(Arenas& arenas, TensorMut embedding, TensorMut voiceprint) const {
  const FilmFusion& f = *film_;
  TensorMut v = f.first->forward(arenas, std::move(voiceprint));
  v.silu();
  v = f.second->forward(arenas, std::move(v));
  // Comes before dim(rank - 2), whose index would wrap for rank 1.
  if (embedding.rank() < 2) common::stop("index out of bounds: the len is 1 but the index is 1");
  const std::size_t df = f.feature_size;
  const std::size_t batch = embedding.rank() == 3 ? embedding.dim(0) : 1;
  const std::size_t frames = embedding.dim(embedding.rank() - 2);
  // The loops below use raw pointers, so the lengths are proved here once. For one batch and 256
  // features, v needs 512 values: 0 to 255 are scales, 256 to 511 are offsets.
  if (v.numel() < batch * 2 * df || embedding.numel() < batch * frames * df) {
    common::stop("index out of bounds: speaker conditioning reads past its tensors");
  }
  TensorMut out = TensorMut::heap_uninit(arenas, {batch, frames, df});
  const float* x = embedding.data();
  const float* vv = v.data();
  float* y = out.data();
  for (std::size_t b = 0; b < batch; ++b) {
    const float* gamma = vv + b * 2 * df;
    const float* beta = gamma + df;
    for (std::size_t t = 0; t < frames; ++t) {
      const float* row = x + (b * frames + t) * df;
      float* dst = y + (b * frames + t) * df;
      // Scales are stored as a difference from one, so zeros in both halves leave the embedding
      // unchanged. A value of 0.5 with scale 0.2 and offset 0.1 becomes 1.2 * 0.5 + 0.1 = 0.7.
      for (std::size_t i = 0; i < df; ++i) dst[i] = ((gamma[i] + 1.0f) * row[i]) + beta[i];
    }
  }
  v = TensorMut();
  embedding = TensorMut();
  return out;
}

DeepFilterNetOutput DeepFilterNet::forward(Arenas& arenas, TensorMut window,
                                           std::optional<TensorMut> voiceprint) {
  check_window(window, bins_, frames_);
  // 1-2. Scaled copy of the window, band and low-frequency spectrum features.
  TensorMut x = TensorMut::temporary_uninit(arenas, window.dims());
  x.copy_from_tensor(window);
  // Real and imaginary parts get the same factor. The filter and the gains act linearly on x, so
  // the division at the end takes the factor out again.
  for (float& value : std::span<float>(x.data(), x.numel())) value *= input_scale_;
  const std::size_t bins = x.dim(2);
  // The features cover only the frames from window_start_ up to window_end_, whereas the deep
  // filter later uses the whole history in x.
  auto features = dfn::features(arenas, erb_features_, x, window_start_, window_end_, df_bins_);

  // 3. Encoder.
  auto enc = encoder_.forward(arenas, std::move(features.bands), std::move(features.spectrum));
  TensorMut embedding = std::move(enc.embedding);

  // 4. Speech head, on the embedding before conditioning.
  DeepFilterNetOutput result;
  if (vad_decoder_) {
    // The head consumes its input, so it gets a copy and the decoders keep the embedding. The
    // added axis makes it a four-dimensional map with one channel, [1, 1, T, H].
    TensorMut copy = TensorMut::temporary_uninit(arenas, embedding.dims());
    copy.copy_from_tensor(embedding);
    copy.unsqueeze(1);
    result.probabilities = vad_decoder_->forward(arenas, std::move(copy));
  }

  // 5. Speaker conditioning.
  if (voiceprint) {
    if (film_) {
      embedding = film(arenas, std::move(embedding), std::move(*voiceprint));
    }
    voiceprint.reset();
  }

  // 6. ERB decoder.
  if (enc.e3.rank() != 4) common::stop("Unexpected input shape");
  TensorMut mask;
  {
    // The GRU consumes its input and the DF decoder still needs the embedding afterwards, hence
    // the copy.
    TensorMut copy = TensorMut::temporary_uninit(arenas, embedding.dims());
    copy.copy_from_tensor(embedding);
    TensorMut g = erb_decoder_.gru.forward(arenas, std::move(copy));
    const auto frames = static_cast<std::int64_t>(g.dim(1));
    // Splits the last axis into bands and channels, with the channel count inferred: [1, T, 512]
    // with 32 bands becomes [1, T, 8, 64]. The permutation then gives [1, 64, T, 8], the axis
    // order of the encoder maps.
    g.reshape_infer(1, frames, static_cast<std::int64_t>(erb_bands_ / 4), -1);
    TensorMut gp = TensorMut::permute_copy(g, arenas, {0, 3, 1, 2});
    g = TensorMut();
    TensorMut y = erb_decoder_.pathway_conv3.forward(arenas, std::move(enc.e3));
    y.add(gp);
    gp = TensorMut();
    y = erb_decoder_.middle_conv.forward(arenas, std::move(y));
    // From here each level repeats one pattern: project the encoder's skip map, add what came up
    // from below, and upsample. The skip maps are moved because nothing reads them again.
    TensorMut p2 = erb_decoder_.pathway_conv2.forward(arenas, std::move(enc.e2));
    p2.add(y);
    y = upsample_blocks_[0].forward(arenas, std::move(p2));
    TensorMut p1 = erb_decoder_.pathway_conv1.forward(arenas, std::move(enc.e1));
    p1.add(y);
    y = upsample_blocks_[1].forward(arenas, std::move(p1));
    TensorMut p0 = erb_decoder_.pathway_conv0.forward(arenas, std::move(enc.e0));
    p0.add(y);
    y = TensorMut();
    mask = erb_decoder_.mask_conv.forward(arenas, std::move(p0));
  }

  // 7. DF decoder: coefficients [1, 2, D, O].
  if (embedding.rank() < 2) {
    char message[96];
    std::snprintf(message, sizeof message, "Unexpected input shape [%zu]", embedding.dim(0));
    common::stop(message);
  }
  TensorMut coefficients;
  {
    // Read before the embedding is moved into the GRU.
    const std::size_t frames = embedding.dim(1);
    TensorMut hidden = df_decoder_.gru.forward(arenas, std::move(embedding));
    TensorMut pathway = df_decoder_.pathway_conv.forward(arenas, std::move(enc.c0));
    // Brings the channels last, [1, T, D, 2O], to line up with the reshaped output of the linear
    // layer.
    TensorMut p = TensorMut::permute_copy(pathway, arenas, {0, 2, 3, 1});
    pathway = TensorMut();
    TensorMut o = df_decoder_.output_layer.forward(arenas, std::move(hidden));
    // Applied before the pathway is added, so Tanh bounds only the GRU branch and the sum may go
    // beyond -1 to 1.
    switch (df_decoder_.activation) {
      case Activation::Tanh:
        o.tanh();
        break;
      case Activation::Linear:
        break;
      default: {
        char message[96];
        const auto name = activation_name(df_decoder_.activation);
        std::snprintf(message, sizeof message, "Unsupported activation %.*s in DfDecoder",
                      static_cast<int>(name.size()), name.data());
        common::stop(message);
      }
    }
    const auto d = static_cast<std::int64_t>(df_decoder_.df_bins);
    o.reshape_infer(1, static_cast<std::int64_t>(frames), d, static_cast<std::int64_t>(df_decoder_.channels));
    o.add(p);
    p = TensorMut();
    // [1, 1, D, 2O] -> [1, D, O, 2] -> [1, 2, D, O]: (re, f, k) = o[f, 2k], (im, f, k) = o[f, 2k + 1].
    {
      // The view drops the frame axis, which fits because there is one frame: 1 x 96 x 10 values
      // are read as 96 x 5 x 2.
      const Tensor split = o.view_as({1, df_decoder_.df_bins, df_decoder_.channels / 2, 2});
      coefficients = TensorMut::permute_copy(split, arenas, {0, 3, 1, 2});
    }
    o = TensorMut();
  }

  // 8. Deep filter over bins [0, D) of all frames.
  const auto d = static_cast<std::int64_t>(df_bins_);
  // Combines the low bins of the whole history, one complex coefficient per bin and frame, into a
  // single frame.
  TensorMut filtered = ComplexSpectrogramFilter::forward(
      arenas, x.view_mut({Range::all(), Range::all(), Range{0, d}, Range::all()}), std::move(coefficients));

  // 9. The target frame's upper bins after the filtered ones, as [1, 2, 1, F].
  TensorMut upper = TensorMut::temporary_uninit(arenas, {1, 2, bins - df_bins_, 1});
  const auto target = static_cast<std::int64_t>(target_frame_);
  upper.copy_from_tensor(x.view({Range::all(), Range::all(), Range::from(d), Range::single(target)}));
  TensorMut joined = concat_into_temporary(arenas, filtered, upper, 2);
  TensorMut frame = TensorMut::permute_copy(joined, arenas, {0, 1, 3, 2});

  // 10. Gains: the clamped mask times the inverse ERB matrix, [T, F].
  const std::size_t frames = mask.dim(2);
  // Only a floor is set: 0.00002 becomes 0.0001, while 0.8 stays as it is.
  for (float& value : std::span<float>(mask.data(), mask.numel())) {
    if (value < 1e-4f) value = 1e-4f;
  }
  TensorMut gains = TensorMut::temporary_uninit(arenas, {frames, bins});
  // Each bin's gain is the sum of the band values weighted by that bin's column of the inverse
  // matrix, [T, E] times [E, F].
  matmul(mask.view_as({frames, erb_bands_}), erb_inverse_, gains);

  // 11. frame [1, 2, 1, F] times gains [1, 1, T, F], broadcasting the unit axes.
  if (frame.dim(2) != 1 && frame.dim(2) != frames) {
    char message[128];
    std::snprintf(message, sizeof message, "Cannot broadcast dimension %d: original=%zu target=%zu", 2,
                  frame.dim(2), frames);
    common::stop(message);
  }
  TensorMut applied = TensorMut::heap_uninit(arenas, {1, 2, frames, bins});
  {
    const float* fr = frame.data();
    const float* g = gains.data();
    float* out = applied.data();
    // A step of zero rereads the single frame for every frame of gains; otherwise the two advance
    // together.
    const std::size_t frame_step = frame.dim(2) == 1 ? 0 : bins;
    for (std::size_t c = 0; c < 2; ++c) {
      for (std::size_t t = 0; t < frames; ++t) {
        // The first offset selects the real or the imaginary plane. Both planes use the same gain
        // row, so a positive gain changes a bin's magnitude and keeps its phase.
        const float* src = fr + c * frame.dim(2) * bins + t * frame_step;
        const float* gain = g + t * bins;
        float* dst = out + (c * frames + t) * bins;
        for (std::size_t f = 0; f < bins; ++f) dst[f] = src[f] * gain[f];
      }
    }
  }

  // 12. [1, 2, T, F] -> [1, 2, F, T], undo the input scale.
  result.frame = TensorMut::permute_copy_into_output(applied, arenas, {0, 1, 3, 2});
  for (float& value : std::span<float>(result.frame.data(), result.frame.numel())) value /= input_scale_;
  // The result is complete and has its own storage, so the intermediate tensors are released here.
  applied = TensorMut();
  gains = TensorMut();
  mask = TensorMut();
  frame = TensorMut();
  joined = TensorMut();
  upper = TensorMut();
  filtered = TensorMut();
  enc = dfn::EncoderOutputs{};
  features = dfn::Features{};
  x = TensorMut();
  window = TensorMut();
  return result;
}

// Needed between unrelated streams, as the next window would otherwise start from the hidden
// states of the last one. No other block is touched.
void DeepFilterNet::reset() {
  encoder_.embedding_gru().reset_state();
  erb_decoder_.gru.reset_state();
  df_decoder_.gru.reset_state();
}

}  // namespace networks
