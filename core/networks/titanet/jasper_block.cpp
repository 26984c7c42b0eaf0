#include "networks/titanet/jasper_block.h"

#include "common/checked.h"
#include "common/stop.h"
#include "networks/common/layers.h"
#include "tarvo/arena/arenas.h"

namespace tarvo {

std::optional<JasperBlock> JasperBlock::create(const JasperBlockConfig& config, const JasperBlockParams& p,
                                               std::string& error) {
  const std::size_t out = config.out_channels;
  const std::size_t k = config.kernel_size;
  const std::size_t d = config.dilation;
  if (config.num_repeats > kMaxRepeats || config.se_reduction == 0 || k == 0) {
    error = "Jasper block configuration out of range";
    return std::nullopt;
  }
  const auto reach = common::checked_mul(d, k - 1);
  if (!reach) {
    error = "Jasper block dilation too large";
    return std::nullopt;
  }
  const std::size_t padding = *reach / 2;
  const std::size_t hidden = out / config.se_reduction;

  std::array<std::optional<JasperConvBlock>, kMaxRepeats> repeats{};
  std::size_t ck = config.in_channels;
  for (std::size_t r = 0; r < config.num_repeats; ++r) {
    if (!p.repeats[r]) {
      error = "Params should exist";
      return std::nullopt;
    }
    const auto& rp = *p.repeats[r];
    const Conv1dAlgorithm dw_algorithm = ck != 1 ? Conv1dAlgorithm::Grouped : Conv1dAlgorithm::Plain;
    auto dw = checked::conv1d(rp.depthwise, ck, ck, ck, k, padding, dw_algorithm, "Jasper depthwise", error);
    if (!dw) return std::nullopt;
    auto pw =
        checked::conv1d(rp.pointwise, ck, out, 1, 1, 0, Conv1dAlgorithm::Plain, "Jasper pointwise", error);
    if (!pw) return std::nullopt;
    auto bn = checked::batch_norm_1d(rp.norm, out, 0.001f, "Jasper norm", error);
    if (!bn) return std::nullopt;
    repeats[r].emplace(JasperConvBlock{std::move(*bn), std::move(*dw), std::move(*pw)});
    ck = out;
  }
  std::optional<JasperResidual> residual;
  if (config.residual) {
    if (!p.residual) {
      error = "JasperBlock residual params should exist";
      return std::nullopt;
    }
    auto conv = checked::conv1d(p.residual->conv, config.in_channels, out, 1, 1, 0, Conv1dAlgorithm::Plain,
                                "Jasper residual conv", error);
    if (!conv) return std::nullopt;
    auto bn = checked::batch_norm_1d(p.residual->norm, out, 0.001f, "Jasper residual norm", error);
    if (!bn) return std::nullopt;
    residual.emplace(JasperResidual{std::move(*bn), std::move(*conv)});
  }
  auto se = SqueezeExcite::create(p.se_conv1, p.se_conv2, out, hidden, error);
  if (!se) return std::nullopt;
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
    residual_input = TensorMut::temporary_uninit(arenas, x.dims());
    residual_input->copy_from_tensor(x);
  }
  // 2. The repeats, a ReLU between them.
  const std::size_t repeats = num_repeats_ == 0 ? 1 : num_repeats_;
  for (std::size_t r = 0; r < repeats; ++r) {
    if (r >= kMaxRepeats || !repeats_[r]) common::stop("Block should exist");
    if (r > 0) x.relu();
    const JasperConvBlock& rep = *repeats_[r];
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

}  // namespace tarvo
