/*
 * Builds and runs one encoder block. create derives the padding and the gate width from the
 * configuration, checks the weights of each layer against the widths, and hands back a block only
 * when all of them fit. forward moves x through the repeats and the channel gate, so the residual
 * branch works from a copy taken at the start, and the two paths meet in an addition before the
 * last ReLU.
 */
#include "networks/titanet/jasper_block.h"

#include "common/checked.h"
#include "common/stop.h"
#include "networks/common/layers.h"
#include "tarvo/arena/arenas.h"

namespace networks {
using tarvo::Arenas;
using tarvo::BuildError;
using tarvo::Built;
using tarvo::Conv1dAlgorithm;
using tarvo::TensorMut;

Built<JasperBlock> JasperBlock::create(const JasperBlockConfig& config, const JasperBlockParams& p) {
  const std::size_t out = config.out_channels;
  const std::size_t k = config.kernel_size;
  const std::size_t d = config.dilation;
  // Rules out the zero divisor in out / se_reduction and the wrap of k - 1 at k = 0, and keeps r
  // inside the repeats arrays.
  if (config.num_repeats > kMaxRepeats || config.se_reduction == 0 || k == 0) {
    return BuildError{"Jasper block configuration out of range"};
  }
  const auto reach = common::checked_mul(d, k - 1);
  if (!reach) {
    return BuildError{"Jasper block dilation too large"};
  }
  // Half the kernel's reach on either side. For k = 11 and d = 1 the reach is 10 and the padding
  // 5, so T + 10 - 10 = T; an odd reach would round down and lose a frame.
  const std::size_t padding = *reach / 2;
  // Integer division: fewer output channels than se_reduction give 0, which SqueezeExcite::create
  // refuses.
  const std::size_t hidden = out / config.se_reduction;

  std::array<std::optional<JasperConvBlock>, kMaxRepeats> repeats{};
  std::size_t ck = config.in_channels;
  for (std::size_t r = 0; r < config.num_repeats; ++r) {
    if (!p.repeats[r]) {
      return BuildError{"Params should exist"};
    }
    const auto& rp = *p.repeats[r];
    // The depthwise convolution has as many groups as channels; with one channel that is an
    // ordinary convolution.
    const Conv1dAlgorithm dw_algorithm = ck != 1 ? Conv1dAlgorithm::Grouped : Conv1dAlgorithm::Plain;
    auto dw = checked::conv1d(rp.depthwise, ck, ck, ck, k, padding, dw_algorithm, "Jasper depthwise");
    if (!dw) return dw.error();
    auto pw = checked::conv1d(rp.pointwise, ck, out, 1, 1, 0, Conv1dAlgorithm::Plain, "Jasper pointwise");
    if (!pw) return pw.error();
    auto bn = checked::batch_norm_1d(rp.norm, out, 0.001f, "Jasper norm");
    if (!bn) return bn.error();
    repeats[r].emplace(JasperConvBlock{std::move(*bn), std::move(*dw), std::move(*pw)});
    // Only the first repeat sees in_channels; later ones take the pointwise output of the one
    // before.
    ck = out;
  }
  std::optional<JasperResidual> residual;
  if (config.residual) {
    if (!p.residual) {
      return BuildError{"JasperBlock residual params should exist"};
    }
    auto conv = checked::conv1d(p.residual->conv, config.in_channels, out, 1, 1, 0, Conv1dAlgorithm::Plain,
                                "Jasper residual conv");
    if (!conv) return conv.error();
    auto bn = checked::batch_norm_1d(p.residual->norm, out, 0.001f, "Jasper residual norm");
    if (!bn) return bn.error();
    residual.emplace(JasperResidual{std::move(*bn), std::move(*conv)});
  }
  auto se = SqueezeExcite::create(p.se_conv1, p.se_conv2, out, hidden);
  if (!se) return se.error();
  JasperBlock block(config.num_repeats, std::move(*se));
  block.repeats_ = std::move(repeats);
  block.residual_ = std::move(residual);
  return block;
}

TensorMut JasperBlock::forward(Arenas& arenas, TensorMut x) const {
  if (x.rank() != 3) common::stop("Jasper block input must be [N, C, T]");
  // 1. The residual input is saved before the repeats consume x.
  std::optional<TensorMut> residual_input;
  if (residual_) {
    // x is moved into the first depthwise convolution, so a copy is needed, not a view.
    residual_input = TensorMut::temporary_uninit(arenas, x.dims());
    residual_input->copy_from_tensor(x);
  }
  // 2. The repeats, a ReLU between them.
  const std::size_t repeats = num_repeats_ == 0 ? 1 : num_repeats_;
  for (std::size_t r = 0; r < repeats; ++r) {
    if (r >= kMaxRepeats || !repeats_[r]) common::stop("Block should exist");
    if (r > 0) x.relu();
    const JasperConvBlock& rep = *repeats_[r];
    // Runs from the inside out: depthwise, pointwise, norm.
    x = rep.norm.forward(arenas, rep.pointwise.forward(arenas, rep.depthwise.forward(arenas, std::move(x))));
  }
  // 3. Channel gate.
  x = se_.forward(arenas, std::move(x));
  // 4. Residual branch.
  if (residual_) {
    if (!residual_input) common::stop("Residual input should exist");
    TensorMut r =
        residual_->norm.forward(arenas, residual_->conv.forward(arenas, residual_input->as_view_mut()));
    x.add(r);
  }
  // 5-6. Always a ReLU; the saved input goes with this scope.
  x.relu();
  return x;
}

}  // namespace networks
