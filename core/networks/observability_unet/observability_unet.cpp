/*
 * Turns a magnitude spectrogram into two pooled result vectors. create works through the channel
 * and frequency widths stage by stage, building each layer as it goes, and returns an error before
 * any network object exists if something does not fit. forward then passes the tensor through the
 * stages, the bottleneck and the frequency projection, and lets both heads read the same
 * transposed sequence. It changes no member, so calls do not depend on one another.
 */
#include "networks/observability_unet/observability_unet.h"

#include <algorithm>

#include "common/checked.h"
#include "common/stop.h"
#include "networks/common/layers.h"
#include "tarvo/arena/arenas.h"

namespace networks {
using tarvo::Arenas;
using tarvo::BuildError;
using tarvo::Built;
using tarvo::TensorMut;

Built<std::unique_ptr<ObservabilityUnet>> ObservabilityUnet::create(const ObservabilityUnetParams& r) {
  const std::size_t k = r.base_channels;
  const std::size_t stages = r.num_stages;
  const auto [kh, kw] = r.kernel;
  // Must precede the loops below, which index widths and r.stages by stage.
  if (stages > kMaxStages) {
    return BuildError{"U-Net: " + std::to_string(stages) + " encoder stages (at most 3)"};
  }
  if (k == 0 || kh == 0 || kw == 0) {
    return BuildError{"U-Net: zero base channels or kernel size"};
  }
  const std::size_t bins = r.fft_size / 2 + 1;
  // Doubling K three times gives 8K, so with at most three stages this one check covers the
  // doublings below as well. K = 16 gives widths 16, 32, 64, 128.
  const auto wide = common::checked_mul<std::size_t>(8, k);
  if (!wide) {
    return BuildError{"U-Net: base channel count too large"};
  }
  // Channel widths c_0 .. c_L.
  std::array<std::size_t, kMaxStages + 1> widths{};
  widths[0] = k;
  for (std::size_t i = 0; i < stages; ++i) widths[i + 1] = std::min(*wide, 2 * widths[i]);

  // The frequency width every layer sees must stay positive, and the projection must receive
  // exactly F >> L values: a "same" convolution keeps the width only for an odd kernel width.
  std::size_t width = bins;
  // Width after a block's two convolutions, or nothing if it vanishes. With kw = 3 a width of 257
  // stays 257; with kw = 4 each convolution adds one, giving 259.
  auto through_block = [&](std::size_t w) -> std::optional<std::size_t> {
    auto a = checked::conv_length(w, kw, kw / 2);
    if (!a || *a == 0) return std::nullopt;
    auto b = checked::conv_length(*a, kw, kw / 2);
    if (!b || *b == 0) return std::nullopt;
    return b;
  };

  std::array<std::optional<UnetEncoderStage>, kMaxStages> built{};
  std::size_t in = 1;
  for (std::size_t i = 0; i < stages; ++i) {
    if (!r.stages[i]) {
      return BuildError{"Expected encoder stage params"};
    }
    auto block = UnetBlock::create(r.stages[i]->block, in, widths[i], kh, kw);
    if (!block) return block.error();
    built[i].emplace(std::move(*block));
    // The pooling halves with floor, so a stage that receives width 1 under an odd kernel would
    // pass on nothing.
    const auto w = through_block(width);
    if (!w || *w / 2 == 0) {
      return BuildError{"U-Net: " + std::to_string(bins) + " frequency bins are too few for " +
                        std::to_string(stages) + " stages"};
    }
    width = *w / 2;
    in = widths[i];
  }
  // With no stages, in is still 1 and the bottleneck reads the spectrogram directly.
  auto bottleneck = UnetBlock::create(r.bottleneck, in, widths[stages], kh, kw);
  if (!bottleneck) return bottleneck.error();
  const auto final_width = through_block(width);
  // Repeated floor halving equals the shift: 257 -> 128 -> 64 -> 32 = 257 >> 3. With kw = 4 the
  // same three stages leave 33 and the bottleneck makes it 35, so the record is refused.
  const std::size_t projection_in = bins >> stages;
  if (!final_width || *final_width != projection_in) {
    return BuildError{"U-Net: kernel width " + std::to_string(kw) +
                      " changes the frequency width the projection reads"};
  }
  auto projection = checked::linear(r.projection, projection_in, 1, "U-Net projection");
  if (!projection) return projection.error();
  const std::size_t c_last = widths[stages];
  auto head1 =
      AttentionPool::create(AttentionPoolConfig::from_head(r.head1, c_last, r.head1_outputs), r.pool1);
  if (!head1) return head1.error();
  auto head2 =
      AttentionPool::create(AttentionPoolConfig::from_head(r.head2, c_last, r.head2_outputs), r.pool2);
  if (!head2) return head2.error();

  // The constructor is private, which rules out std::make_unique; the remaining members are filled
  // in before net is returned.
  std::unique_ptr<ObservabilityUnet> net(new ObservabilityUnet(
      std::move(*head1), std::move(*head2), std::move(*projection), std::move(*bottleneck)));
  net->num_stages_ = stages;
  net->stages_ = std::move(built);
  net->bins_ = bins;
  // The shortest span whose time axis no stage pools to zero (at most 2^L frames).
  for (std::size_t frames = 1; frames <= (std::size_t{1} << stages); ++frames) {
    // Replays the stages on the time axis. For three stages and kh = 3, 7 frames go 3, 1, 0 and
    // fail, while 8 go 4, 2, 1. For kh = 4 each convolution adds a frame, so a single frame
    // passes: 1 -> 3 -> 1 in each stage. The loop's upper limit 2^L survives L halvings, so a
    // value is found.
    std::size_t h = frames;
    bool ok = true;
    for (std::size_t i = 0; i < stages && ok; ++i) {
      for (int conv = 0; conv < 2; ++conv) h = h + 2 * (kh / 2) + 1 - kh;
      h /= 2;
      ok = h > 0;
    }
    if (ok) {
      net->min_frames_ = frames;
      break;
    }
  }
  return net;
}

std::pair<TensorMut, TensorMut> ObservabilityUnet::forward(Arenas& arenas, TensorMut spectrogram) const {
  if (spectrogram.rank() != 4) common::stop("U-Net input must be [1, 1, T, F]");
  if (spectrogram.dim(2) < min_frames()) common::stop("U-Net input has fewer frames than its stages halve");
  TensorMut x = std::move(spectrogram);
  for (std::size_t i = 0; i < num_stages_; ++i) {
    if (!stages_[i]) common::stop("Stage should exist");
    auto out = stages_[i]->forward(arenas, std::move(x));
    out.block = TensorMut();  // only the pooled path goes on
    x = std::move(out.pooled);
  }
  TensorMut y = bottleneck_.forward(arenas, std::move(x));  // [1, c_L, T', F']
  // Read the sizes now, because y is moved into the projection next.
  const std::size_t c = y.dim(1);
  const std::size_t t = y.dim(2);
  TensorMut z = projection_.forward(arenas, std::move(y));  // [1, c_L, T', 1]
  // Drop the last dimension: [1, c_L, T'] viewed over z's elements.
  TensorMut u = TensorMut::transpose_copy(z.view_as({1, c, t}), arenas, 1, 2);  // [1, T', c_L]
  // u is a copy of its own, so z can go; u must outlive both heads, which only borrow it.
  z = TensorMut();
  TensorMut out1 = head1_.forward(arenas, u.as_view());
  TensorMut out2 = head2_.forward(arenas, u.as_view());
  return {std::move(out1), std::move(out2)};
}

}  // namespace networks
