/*
 * Cuts a spectrogram into overlapping or adjoining segments, encodes each to a fixed-size vector,
 * runs a GRU over the vectors and lets two heads summarise its outputs. create fixes the sizes
 * that make every segment yield the same number of values. forward clears the recurrent state
 * first, so one analysis does not influence the next, but it does modify gru_state_, and
 * concurrent calls on one object would share it.
 */
#include "networks/sondrel_crnn/sondrel_crnn.h"

#include <cstdint>

#include "common/checked.h"
#include "common/stop.h"
#include "networks/common/layers.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/layers/adaptive_max_pool_2d.h"

namespace networks {
using tarvo::AdaptiveMaxPool2d;
using tarvo::Arenas;
using tarvo::BuildError;
using tarvo::Built;
using tarvo::Gru;
using tarvo::GruConfig;
using tarvo::Range;
using tarvo::Tensor;
using tarvo::TensorMut;

// Counts the segments needed to cover all frames, rounding up so that a partial tail gets its own.
// With segments of 4 and a hop of 3, 10 frames give 6 / 3 + 1 = 3 segments; 11 frames leave a
// remainder and give 4. Input no longer than one segment, even empty, gives 1 and never reads the
// hop.
std::size_t segment_count(std::size_t frames, std::size_t segment_frames, std::size_t segment_hop) {
  if (frames <= segment_frames) return 1;
  if (segment_hop == 0) common::stop("attempt to divide by zero");
  const std::size_t rest = frames - segment_frames;
  return rest / segment_hop + (rest % segment_hop != 0 ? 1 : 0) + 1;
}

Built<std::unique_ptr<SondrelCrnn>> SondrelCrnn::create(const SondrelCrnnParams& r) {
  const std::size_t kh = r.kernel_h;
  const std::size_t kw = r.kernel_w;
  // segment_hop is not among these checks: a hop of 0 works while the input fits one segment, and
  // segment_count stops on longer input.
  if (r.segment_frames == 0 || r.conv1_channels == 0 || r.conv2_channels == 0 || r.conv_channels == 0 ||
      r.gru_hidden == 0 || r.pool1_size.first == 0 || r.pool1_size.second == 0 || r.pool2_size.first == 0 ||
      r.pool2_size.second == 0 || r.pool3_size.first == 0 || r.pool3_size.second == 0) {
    return BuildError{"CRNN: a segment length, channel count, pooling size or GRU width is 0"};
  }
  if (r.gru_layers == 0 || r.gru_layers > 4) {
    return BuildError{"CRNN: " + std::to_string(r.gru_layers) + " GRU layers (1 to 4)"};
  }
  // "Same" padding keeps a width only for an odd kernel; conv6 must leave exactly one column and
  // the pool3 height, or the embedding is not E values.
  if (kh % 2 == 0 || kw % 2 == 0) {
    return BuildError{"CRNN: kernel (" + std::to_string(kh) + ", " + std::to_string(kw) + ") is not odd"};
  }
  // The encoder ends with conv_channels maps of pool3 height and one column, so 64 channels and
  // height 4 give E = 256. This product is also the GRU's input size.
  const auto embedding = common::checked_mul(r.conv_channels, r.pool3_size.first);
  if (!embedding) {
    return BuildError{"CRNN: embedding size too large"};
  }

  struct Row {
    const Conv2dParams* conv;
    const BatchNorm2dParams* norm;
    std::size_t in, out, width, pad_w;
    const char* name;
  };
  const auto& e = r.frame_encoder;
  // Each row's input channels are the previous row's output channels. conv6 has a kernel as wide
  // as the pool3 output and no width padding, so W - W + 1 = 1 column remains; the odd kh keeps
  // the height.
  const std::array<Row, 6> rows = {{
      {&e.conv[0], &e.norm[0], 1, r.conv1_channels, kw, kw / 2, "CRNN conv1"},
      {&e.conv[1], &e.norm[1], r.conv1_channels, r.conv2_channels, kw, kw / 2, "CRNN conv2"},
      {&e.conv[2], &e.norm[2], r.conv2_channels, r.conv_channels, kw, kw / 2, "CRNN conv3"},
      {&e.conv[3], &e.norm[3], r.conv_channels, r.conv_channels, kw, kw / 2, "CRNN conv4"},
      {&e.conv[4], &e.norm[4], r.conv_channels, r.conv_channels, kw, kw / 2, "CRNN conv5"},
      {&e.conv[5], &e.norm[5], r.conv_channels, r.conv_channels, r.pool3_size.second, 0, "CRNN conv6"},
  }};
  Encoder encoder;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    auto conv = checked::conv2d(*row.conv, row.in, row.out, kh, row.width, kh / 2, row.pad_w, row.name);
    if (!conv) return conv.error();
    encoder.conv[i] = std::move(*conv);
    auto norm = checked::batch_norm_2d(*row.norm, row.out, 1e-5f, row.name);
    if (!norm) return norm.error();
    encoder.norm[i] = std::move(*norm);
  }

  auto gru = Gru::create(GruConfig{*embedding, r.gru_hidden, r.gru_layers, true, true}, r.gru);
  if (!gru) return gru.error();
  // Both heads take gru_hidden features, the width of the GRU output they pool.
  auto head1 =
      AttentionPool::create(AttentionPoolConfig::from_head(r.head1, r.gru_hidden, r.head1_outputs), r.pool1);
  if (!head1) return head1.error();
  auto head2 =
      AttentionPool::create(AttentionPoolConfig::from_head(r.head2, r.gru_hidden, r.head2_outputs), r.pool2);
  if (!head2) return head2.error();

  std::unique_ptr<SondrelCrnn> net(
      new SondrelCrnn(std::move(*gru), std::move(encoder), std::move(*head1), std::move(*head2)));
  net->pool1_size_ = r.pool1_size;
  net->pool2_size_ = r.pool2_size;
  net->pool3_size_ = r.pool3_size;
  net->segment_frames_ = r.segment_frames;
  net->segment_hop_ = r.segment_hop;
  net->embedding_size_ = *embedding;
  return net;
}

// Maps [1, 1, F, segment_frames] to [1, conv_channels, pool3 height, 1]. Pooling follows the
// first, second and fourth convolutions; its adaptive targets fix the size whatever F is, which is
// what lets conv6 collapse the width exactly.
TensorMut SondrelCrnn::encode(Arenas& arenas, TensorMut segment) const {
  auto step = [&](std::size_t i, TensorMut x) {
    TensorMut y = encoder_.norm[i]->forward(arenas, encoder_.conv[i]->forward(arenas, std::move(x)));
    y.relu();
    return y;
  };
  TensorMut x = step(0, std::move(segment));
  x = AdaptiveMaxPool2d::forward(pool1_size_.first, pool1_size_.second, arenas, std::move(x));
  x = step(1, std::move(x));
  x = AdaptiveMaxPool2d::forward(pool2_size_.first, pool2_size_.second, arenas, std::move(x));
  x = step(2, std::move(x));
  x = step(3, std::move(x));
  x = AdaptiveMaxPool2d::forward(pool3_size_.first, pool3_size_.second, arenas, std::move(x));
  x = step(4, std::move(x));
  return step(5, std::move(x));
}

std::pair<TensorMut, TensorMut> SondrelCrnn::forward(Arenas& arenas, Tensor spectrogram) {
  if (spectrogram.rank() != 4) common::stop("CRNN input must be [1, 1, T, F]");
  // 1. Every analysis starts from a zero recurrent state.
  reset();
  const std::size_t t = spectrogram.dim(2);
  const std::size_t f = spectrogram.dim(3);
  const std::size_t s_frames = segment_frames_;
  const std::size_t hop = segment_hop_;
  const std::size_t e = embedding_size_;
  // 2-3. Segments and their embeddings.
  const std::size_t n = segment_count(t, s_frames, hop);
  TensorMut embeddings = TensorMut::temporary_uninit(arenas, {1, n, e});
  const std::size_t row_stride = spectrogram.stride(2);
  const std::size_t col_stride = spectrogram.stride(3);
  // One bounds check for the whole spectrogram instead of one per element.
  if (t > 0 && f > 0) {
    // Offset of the last element read: 100 frames of 257 bins with strides 257 and 1 give 99 * 257
    // + 256 = 25699. An overflowing product becomes SIZE_MAX, which then either overflows the sum
    // or fails the length comparison, so it is refused too.
    const auto last = common::checked_add(common::checked_mul(t - 1, row_stride).value_or(SIZE_MAX),
                                          common::checked_mul(f - 1, col_stride).value_or(SIZE_MAX));
    if (!last || *last >= spectrogram.len()) common::stop("CRNN spectrogram outside its data");
  }
  const float* xv = spectrogram.data();
  for (std::size_t s = 0; s < n; ++s) {
    // 4.1 g[0, 0, f, t] = x[0, 0, s*H + t, f], zero past the end.
    TensorMut g = TensorMut::heap_uninit(arenas, {1, 1, f, s_frames});
    // The buffer starts uninitialised, so the loops write all f * segment_frames values. Frequency
    // becomes the height and time the width, swapped from the input's order.
    float* gv = g.data();
    const std::size_t start = s * hop;  // s < n keeps s * hop below t + hop
    for (std::size_t fi = 0; fi < f; ++fi) {
      for (std::size_t ti = 0; ti < s_frames; ++ti) {
        const std::size_t frame = start + ti;
        // The frame test comes before the read, so padding frames do not touch the data. With 11
        // frames, length 4 and hop 3, the last segment starts at 9, reads frames 9 and 10 and gets
        // zeros for 11 and 12.
        gv[fi * s_frames + ti] = frame < t ? xv[frame * row_stride + fi * col_stride] : 0.0f;
      }
    }
    // 4.2-4.3 Encode and keep the segment's E values as row s.
    TensorMut code = encode(arenas, std::move(g));
    // Row s holds exactly e values, so a different count must stop here before the view and copy
    // below.
    if (code.numel() != e) common::stop("CRNN segment embedding has the wrong size");
    // A view into embeddings, so the copy lands there directly. The n passes fill all rows of a
    // tensor that was allocated uninitialised.
    TensorMut row =
        embeddings.view_mut({Range::all(), Range::single(static_cast<std::int64_t>(s)), Range::all()});
    row.copy_from_tensor(code.view_as({1, 1, e}));
  }
  // 5. The GRU over the segment sequence, batch first.
  auto [o, state] = gru_.forward(arenas, std::move(embeddings), std::move(gru_state_));
  // Keeps the returned state so the next call's reset can zero it and pass it on instead of
  // passing none.
  gru_state_ = std::move(state);
  // 6. Both heads read the GRU outputs.
  TensorMut out1 = head1_.forward(arenas, o.as_view());
  TensorMut out2 = head2_.forward(arenas, o.as_view());
  return {std::move(out1), std::move(out2)};
}

// Before the first forward there is nothing to clear. Later the tensor stays in place and only its
// values become zero, which keeps its shape for the GRU.
void SondrelCrnn::reset() {
  if (!gru_state_) return;
  float* v = gru_state_->data();
  const std::size_t n = gru_state_->numel();
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.0f;
}

}  // namespace networks
