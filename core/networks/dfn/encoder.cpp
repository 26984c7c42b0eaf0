/*
 * Turns band features and low-frequency spectrum features into one embedding per frame and keeps
 * the intermediate maps for the decoders. Two convolution chains run side by side; the spectrum
 * result is projected to the width of the band result, the two are joined, and a GRU runs over the
 * pair. Building follows the same path with sizes alone, feeding each convolution's output size to
 * the next, and rejects weights or settings for which the branches would not meet.
 */
#include "networks/dfn/encoder.h"

#include "common/checked.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/tensor/ops/concat.h"

namespace networks::dfn {
using tarvo::Activation;
using tarvo::Arenas;
using tarvo::build_error;
using tarvo::Built;
using tarvo::concat_into_temporary;
using tarvo::TensorMut;

namespace {

// Widths per frame after channels and frequency are flattened into one axis.
struct Widths {
  std::size_t projection_in, projection_out, gru_in;
};

// The spectrum chain halves frequency once and the band chain twice, hence the divisors 2 and 4.
// For 96 bins, 32 bands and 64 channels this gives 3072, 512 and, for the joined pair, 1024.
// Overflow yields nullopt.
std::optional<Widths> widths(const EncoderConfig& c) {
  const auto dc = common::checked_mul(c.df_bins, c.conv_channels);
  const auto ec = common::checked_mul(c.erb_bands, c.conv_channels);
  if (!dc || !ec) return std::nullopt;
  const auto gru_in = common::checked_mul<std::size_t>(*ec / 4, 2);
  if (!gru_in) return std::nullopt;
  return Widths{*dc / 2, *ec / 4, *gru_in};
}

}  // namespace

std::array<Conv2dNormActConfig, 6> Encoder::conv_configs(const EncoderConfig& c) {
  auto make = [&](std::pair<std::size_t, std::size_t> kernel, std::size_t in, std::size_t stride,
                  bool time_padding, std::size_t lookahead) {
    Conv2dNormActConfig k;
    k.kernel = kernel;
    k.in_channels = in;
    k.out_channels = c.conv_channels;
    k.lookahead = lookahead;
    k.freq_stride = stride;
    k.freq_dilation = 1;
    k.activation = Activation::ReLU;
    k.freq_padding = true;
    k.time_padding = time_padding;
    k.separable = c.separable;
    k.norm = true;
    return k;
  };
  // The order must match the steps in build: four band convolutions, then two for the spectrum.
  // Those with the input kernel have no time padding and use up the extra frames; the others pad
  // time to keep the frame count.
  const std::size_t ch = c.conv_channels;
  return {make(c.input_kernel, 1, 1, false, c.feature_lookahead),
          make(c.conv_kernel, ch, 2, true, 0),
          make(c.conv_kernel, ch, 2, true, 0),
          make(c.conv_kernel, ch, 1, true, 0),
          make(c.input_kernel, 2, 1, false, c.feature_lookahead),
          make(c.conv_kernel, ch, 2, true, 0)};
}

Built<Encoder> Encoder::build(const EncoderConfig& c, const EncoderParams& p, std::size_t frames) {
  if (c.erb_bands == 0 || c.df_bins == 0 || c.conv_channels == 0 || c.hidden_size == 0) {
    return build_error("encoder: zero bands, bins, channels or hidden size");
  }
  const auto k = conv_configs(c);
  Encoder e;
  EncoderSizes& s = e.sizes_;
  struct Step {
    const Conv2dNormActParams* params;
    const char* name;
    Conv2dNormAct* block;
    FeatureSize* output;
  };
  // The pointers lead into the local encoder and its sizes, so the table is used up before e is
  // returned.
  const Step steps[6] = {{&p.band_conv0, "encoder band_conv0", &e.band_conv0_, &s.e0},
                         {&p.band_conv1, "encoder band_conv1", &e.band_conv1_, &s.e1},
                         {&p.band_conv2, "encoder band_conv2", &e.band_conv2_, &s.e2},
                         {&p.band_conv3, "encoder band_conv3", &e.band_conv3_, &s.e3},
                         {&p.spectrum_conv0, "encoder spectrum_conv0", &e.spectrum_conv0_, &s.c0},
                         {&p.spectrum_conv1, "encoder spectrum_conv1", &e.spectrum_conv1_, &s.c1}};
  const FeatureSize inputs[6] = {{frames, c.erb_bands}, {}, {}, {}, {frames, c.df_bins}, {}};
  for (std::size_t i = 0; i < 6; ++i) {
    // Steps 0 and 4 start a chain and take the network's inputs. Any other step reads the size
    // that the step before it has just stored, so the loop must run in order.
    const FeatureSize in = (i == 0 || i == 4) ? inputs[i] : *steps[i - 1].output;
    auto r = Conv2dNormAct::build_for(k[i], *steps[i].params, in, steps[i].name);
    if (!r) return r.error();
    *steps[i].block = std::move(r->block);
    *steps[i].output = r->output;
  }
  const auto w = widths(c);
  if (!w) return build_error("encoder: sizes overflow");
  // An overflowing product is nullopt, which differs from any number, so it ends in this error as
  // well.
  if (common::checked_mul(s.c1.freq, c.conv_channels) != w->projection_in) {
    return build_error(
        "encoder: spectrum features of %zu bins x %zu channels do not match the projection input %zu",
        s.c1.freq, c.conv_channels, w->projection_in);
  }
  if (common::checked_mul(s.e3.freq, c.conv_channels) != w->projection_out) {
    return build_error(
        "encoder: band features of %zu bands x %zu channels do not match the embedding width %zu", s.e3.freq,
        c.conv_channels, w->projection_out);
  }
  // Forward joins the branches along the last axis, which needs equal frame counts.
  if (s.c1.time != s.e3.time) return build_error("encoder: band and spectrum branches disagree in frames");
  auto projection = GroupedLinear::build({w->projection_in, w->projection_out, c.linear_groups},
                                         p.spectrum_projection, "encoder spectrum_projection");
  if (!projection) return projection.error();
  e.spectrum_projection_ = std::move(projection).value();
  SqueezedGruConfig gru{std::nullopt, c.encoder_layers, c.linear_groups, true,
                        true,         w->gru_in,        c.hidden_size};
  auto embedding_gru = SqueezedGru::build(gru, p.embedding_gru, "encoder embedding_gru");
  if (!embedding_gru) return embedding_gru.error();
  e.embedding_gru_ = std::move(embedding_gru).value();
  return e;
}

EncoderOutputs Encoder::forward(Arenas& arenas, TensorMut band_features, TensorMut spectrum_features) {
  EncoderOutputs out;
  out.e0 = band_conv0_.forward(arenas, std::move(band_features));
  // The maps are lent as views rather than moved, because out hands e0 to e3 and c0 on to the
  // decoders.
  out.e1 = band_conv1_.forward(arenas, out.e0.as_view_mut());
  out.e2 = band_conv2_.forward(arenas, out.e1.as_view_mut());
  out.e3 = band_conv3_.forward(arenas, out.e2.as_view_mut());
  out.c0 = spectrum_conv0_.forward(arenas, std::move(spectrum_features));
  TensorMut c1 = spectrum_conv1_.forward(arenas, out.c0.as_view_mut());

  // [1, C, T, D/2] -> [1, T, D/2, C] -> [1, T, D/2 * C] -> projection, ReLU.
  TensorMut spectrum_embedding = TensorMut::permute_copy(c1, arenas, {0, 2, 3, 1});
  spectrum_embedding.flatten_range();
  c1 = TensorMut();
  TensorMut projected = spectrum_projection_.forward(arenas, std::move(spectrum_embedding));
  projected.relu();

  // Works on a permuted copy, as the ERB decoder still needs e3 in its original axis order.
  TensorMut band_embedding = TensorMut::permute_copy(out.e3, arenas, {0, 2, 3, 1});
  band_embedding.flatten_range();
  // Band values come first and projected spectrum values second; swapping them would keep the
  // width but feed the GRU's weights the wrong halves.
  TensorMut joined = concat_into_temporary(arenas, band_embedding, projected, -1);
  out.embedding = embedding_gru_.forward(arenas, std::move(joined));
  band_embedding = TensorMut();
  projected = TensorMut();
  return out;
}

}  // namespace networks::dfn
