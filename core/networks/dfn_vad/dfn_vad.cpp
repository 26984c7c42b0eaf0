/*
 * Computes one speech probability from a window of spectrum history. create validates the
 * parameters and hands out an object only when the encoder and the speech head are both built.
 * forward scales a copy of the spectrum, cuts features from a fixed frame range, encodes them and
 * passes the embedding to the head. The encoder's GRU carries state between calls, so windows must
 * come in time order, with reset called before an unrelated stream.
 */
#include "networks/dfn_vad/dfn_vad.h"

#include <algorithm>

#include "common/checked.h"
#include "common/stop.h"
#include "networks/common/weight_checks.h"
#include "networks/dfn/input_features.h"
#include "tarvo/arena/arenas.h"

namespace networks {
using tarvo::Arenas;
using tarvo::build_error;
using tarvo::Built;
using tarvo::TensorMut;

Built<std::unique_ptr<DfnVad>> DfnVad::create(const DfnVadParams& r) {
  if (r.fft_size == 0 || r.fft_size % 2 != 0)
    return build_error("DfnVad: fft size %zu is not even", r.fft_size);
  const std::size_t bins = r.fft_size / 2 + 1;
  if (auto check = dfn::check_input_scale(r.fft_size, r.hop_size); !check) return check.error();
  const std::size_t k = r.input_kernel.first;
  // The feature window [end - K, end) must lie inside the df_order frames of the history.
  const auto end =
      common::checked_add(r.df_order - std::min(r.df_order, r.df_lookahead), r.feature_lookahead);
  // With order 5, lookahead 2, feature lookahead 1 and kernel 3, end = 5 - 2 + 1 = 4 and the
  // window is frames 1 to 3. The min above keeps the subtraction from wrapping before an oversized
  // lookahead is refused here.
  if (r.df_lookahead >= r.df_order || !end || *end > r.df_order || k == 0 || k > *end) {
    return build_error(
        "DfnVad: feature window (order %zu, lookahead %zu, feature lookahead %zu, kernel %zu) "
        "does not fit the history",
        r.df_order, r.df_lookahead, r.feature_lookahead, k);
  }
  if (r.df_bins == 0 || r.df_bins > bins)
    return build_error("DfnVad: %zu df bins for %zu bins", r.df_bins, bins);
  if (auto check = dfn::check_filterbank(r.erb_filterbank, bins, r.erb_bands); !check) return check.error();
  const dfn::EncoderConfig ec{r.erb_bands,         r.df_bins,       r.conv_channels, r.input_kernel,
                              r.conv_kernel,       r.linear_groups, r.hidden_size,   r.encoder_layers,
                              r.feature_lookahead, r.separable};
  auto encoder = dfn::Encoder::build(ec, r.encoder, k);
  if (!encoder) return encoder.error();
  // The head is built for one frame and forward reads just the first probability, so further
  // encoded frames would have no use.
  if (encoder->sizes().e3.time != 1) return build_error("DfnVad: the encoder yields more than one frame");
  const VadDecoderConfig vc{r.vad.kernel, r.hidden_size, 1, r.vad.channels, r.vad.blocks, r.vad.lookahead};
  auto vad_decoder = VadDecoder::build(vc, r.vad_decoder, 1);
  if (!vad_decoder) return vad_decoder.error();

  std::unique_ptr<DfnVad> net(new DfnVad());
  net->input_scale_ = dfn::input_scale(r.fft_size, r.hop_size);
  net->window_end_ = *end;
  net->window_start_ = *end - k;
  net->encoder_ = std::move(encoder).value();
  net->vad_decoder_ = std::move(vad_decoder).value();
  net->erb_features_ = ErbFeatures{r.erb_filterbank.as_view(), true};
  net->df_bins_ = r.df_bins;
  net->frames_ = r.df_order;
  net->bins_ = bins;
  return net;
}

float DfnVad::forward(Arenas& arenas, TensorMut spectrum) {
  check_window(spectrum, bins_, frames_);
  TensorMut scaled = TensorMut::temporary_uninit(arenas, spectrum.dims());
  scaled.copy_from_tensor(spectrum);
  for (float& v : std::span<float>(scaled.data(), scaled.numel())) v *= input_scale_;
  auto f = dfn::features(arenas, erb_features_, scaled, window_start_, window_end_, df_bins_);
  auto e = encoder_.forward(arenas, std::move(f.bands), std::move(f.spectrum));
  TensorMut embedding = TensorMut::temporary_uninit(arenas, e.embedding.dims());
  embedding.copy_from_tensor(e.embedding);
  // [1, T, H] gains the channel axis that the head's convolutions need: [1, 1, T, H].
  embedding.unsqueeze(1);
  TensorMut probabilities = vad_decoder_.forward(arenas, std::move(embedding));
  if (probabilities.numel() == 0) common::stop("index out of bounds: the len is 0 but the index is 0");
  const float p = probabilities.at(0);
  // From here the handles are dropped newest first.
  probabilities = TensorMut();
  e = dfn::EncoderOutputs{};
  scaled = TensorMut();
  spectrum = TensorMut();
  return p;
}

// Weights and window settings stay, so a new stream can start without a rebuild.
void DfnVad::reset() { encoder_.embedding_gru().reset_state(); }

}  // namespace networks
