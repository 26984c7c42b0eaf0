/*
 * Runs a grouped linear layer, a GRU and an optional second grouped linear layer in sequence,
 * carrying the GRU state from one forward call to the next. check reports bad weights as an error
 * value and is meant to run before create, which builds the same three parts from the same sizes
 * but tests only that a configured output layer has weights. Because forward replaces the stored
 * state, calls must follow the order of the signal, with reset_state between independent signals.
 */
#include "tarvo/custom_layers/dfn/squeezed_gru.h"

#include <algorithm>

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/custom_layers/common/weight_checks.h"

namespace tarvo {

std::optional<BuildError> check_gru(const GruParams& params, std::size_t input_size, std::size_t hidden_size,
                                    std::size_t num_layers, const char* name) {
  // Bounds the count by the slot array before the loop below indexes it.
  if (num_layers == 0 || num_layers > params.layers.size()) {
    return build_error("%s: %zu GRU layers (1 to 4 are supported)", name, num_layers);
  }
  if (hidden_size == 0 || input_size == 0) return build_error("%s: GRU of zero width", name);
  // A GRU stacks three blocks of hidden_size values in each weight and bias: a hidden size of 64
  // gives 192. The product is checked so that a huge width cannot wrap round and match a small
  // tensor.
  const auto gates = common::checked_mul<std::size_t>(hidden_size, 3);
  if (!gates) return build_error("%s: GRU width overflows", name);
  for (std::size_t i = 0; i < num_layers; ++i) {
    const auto& layer = params.layers[i];
    if (!layer) return build_error("%s: GruParams missing layer parameters", name);
    if (!layer->b_ih) {
      return build_error("%s: GRU layer was configured with bias but no input-hidden bias was provided", name);
    }
    if (!layer->b_hh) {
      return build_error("%s: GRU layer was configured with bias but no hidden-hidden bias was provided", name);
    }
    // Only the first layer sees the outer input; each later one takes the hidden output of the
    // layer before it.
    if (auto e = weight_checks::matrix(layer->w_ih, i == 0 ? input_size : hidden_size, *gates, name)) return e;
    if (auto e = weight_checks::matrix(layer->w_hh, hidden_size, *gates, name)) return e;
    if (auto e = weight_checks::vector(*layer->b_ih, *gates, name)) return e;
    if (auto e = weight_checks::vector(*layer->b_hh, *gates, name)) return e;
  }
  return std::nullopt;
}

std::optional<BuildError> SqueezedGru::check(const SqueezedGruConfig& c, const SqueezedGruParams& params,
                                             const char* name) {
  if (auto e = GroupedLinear::check({c.input_size, c.hidden_size, c.groups}, params.input_layer, name)) return e;
  // The input layer has already brought the data to hidden_size, so the GRU's input and hidden
  // widths are equal.
  if (auto e = check_gru(params.gru, c.hidden_size, c.hidden_size, c.num_layers, name)) return e;
  // Output weights present without a configured output size are ignored, not refused.
  if (c.output_size) {
    if (!params.output_layer) {
      return build_error("%s: SqueezedGru is configured with an output layer but no weights were provided", name);
    }
    if (auto e = GroupedLinear::check({c.hidden_size, *c.output_size, c.groups}, *params.output_layer, name)) {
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
    block.output_layer_ = GroupedLinear::create({c.hidden_size, *c.output_size, c.groups}, *params.output_layer);
  }
  block.linear_relu_ = c.linear_relu;
  return block;
}

TensorMut SqueezedGru::forward(Arenas& arenas, TensorMut input) {
  TensorMut x = input_layer_.forward(arenas, std::move(input));
  if (linear_relu_) x.relu();
  // exchange leaves state_ empty while the GRU owns the tensor. A plain move would leave the
  // optional engaged around a moved-from tensor.
  std::optional<TensorMut> state = std::exchange(state_, std::nullopt);
  auto [y, new_state] = gru_.forward(arenas, std::move(x), std::move(state));
  state_ = std::move(new_state);
  // Without an output layer the result keeps the GRU's hidden width and gets no second ReLU.
  if (output_layer_) {
    y = output_layer_->forward(arenas, std::move(y));
    if (linear_relu_) y.relu();
  }
  // y is a structured binding, which a return statement does not move from by itself, hence the
  // explicit move.
  return std::move(y);
}

// Zeroes the values in place and keeps the tensor. Before the first forward there is no state and
// nothing happens.
void SqueezedGru::reset_state() {
  if (state_) std::fill_n(state_->data(), state_->numel(), 0.0f);
}

}  // namespace tarvo
