#include "networks/dfn/squeezed_gru.h"

#include <algorithm>

#include "common/checked.h"
#include "common/stop.h"
#include "networks/common/weight_checks.h"
#include "tarvo/arena/arenas.h"

namespace tarvo {

std::optional<BuildError> SqueezedGru::check(const SqueezedGruConfig& c, const SqueezedGruParams& params,
                                             const char* name) {
  if (auto e = GroupedLinear::check({c.input_size, c.hidden_size, c.groups}, params.input_layer, name))
    return e;
  if (auto layer = build_gru(params.gru, c.hidden_size, c.hidden_size, c.num_layers, false, name); !layer)
    return layer.error();
  if (c.output_size) {
    if (!params.output_layer) {
      return build_error("%s: SqueezedGru is configured with an output layer but no weights were provided",
                         name);
    }
    if (auto e =
            GroupedLinear::check({c.hidden_size, *c.output_size, c.groups}, *params.output_layer, name)) {
      return e;
    }
  }
  return std::nullopt;
}

SqueezedGru SqueezedGru::create(const SqueezedGruConfig& c, const SqueezedGruParams& params) {
  SqueezedGru block;
  block.input_layer_ = GroupedLinear::create({c.input_size, c.hidden_size, c.groups}, params.input_layer);
  block.gru_ = make_gru(params.gru, c.hidden_size, c.hidden_size, c.num_layers, c.batch_first);
  if (c.output_size) {
    if (!params.output_layer) {
      common::stop("SqueezedGru is configured with an output layer but no weights were provided");
    }
    block.output_layer_ =
        GroupedLinear::create({c.hidden_size, *c.output_size, c.groups}, *params.output_layer);
  }
  block.linear_relu_ = c.linear_relu;
  return block;
}

TensorMut SqueezedGru::forward(Arenas& arenas, TensorMut input) {
  TensorMut x = input_layer_.forward(arenas, std::move(input));
  if (linear_relu_) x.relu();
  std::optional<TensorMut> state = std::exchange(state_, std::nullopt);
  auto [y, new_state] = gru_->forward(arenas, std::move(x), std::move(state));
  state_ = std::move(new_state);
  if (output_layer_) {
    y = output_layer_->forward(arenas, std::move(y));
    if (linear_relu_) y.relu();
  }
  return std::move(y);
}

void SqueezedGru::reset_state() {
  if (state_) Gru::reset_state(*state_);
}

}  // namespace tarvo
