/*
 * Runs frames through a grouped linear layer, a recurrent layer and, if configured, a second
 * grouped linear layer. build must succeed before forward, since gru_ is dereferenced there
 * without a test. The hidden state is what a pass changes in the block: it is handed to the GRU,
 * comes back updated and is kept for the next call, so calls must follow the order of the frames.
 */
#include "networks/dfn/squeezed_gru.h"

#include <algorithm>

#include "common/checked.h"
#include "networks/common/weight_checks.h"
#include "tarvo/arena/arenas.h"

namespace networks {
using tarvo::Arenas;
using tarvo::build_error;
using tarvo::Built;
using tarvo::Gru;
using tarvo::TensorMut;

Built<SqueezedGru> SqueezedGru::build(const SqueezedGruConfig& c, const SqueezedGruParams& params,
                                      const char* name) {
  SqueezedGru block;
  auto input = GroupedLinear::build({c.input_size, c.hidden_size, c.groups}, params.input_layer, name);
  if (!input) return input.error();
  block.input_layer_ = std::move(input).value();
  auto gru = build_gru(params.gru, c.hidden_size, c.hidden_size, c.num_layers, c.batch_first, name);
  if (!gru) return gru.error();
  block.gru_ = std::move(gru).value();
  // An unset output_size leaves output_layer_ empty, and forward then returns the GRU's
  // hidden_size values.
  if (c.output_size) {
    if (!params.output_layer) {
      return build_error("%s: SqueezedGru is configured with an output layer but no weights were provided",
                         name);
    }
    auto output = GroupedLinear::build({c.hidden_size, *c.output_size, c.groups}, *params.output_layer, name);
    if (!output) return output.error();
    block.output_layer_ = std::move(output).value();
  }
  block.linear_relu_ = c.linear_relu;
  return block;
}

TensorMut SqueezedGru::forward(Arenas& arenas, TensorMut input) {
  TensorMut x = input_layer_.forward(arenas, std::move(input));
  if (linear_relu_) x.relu();
  // Moves the state out and leaves state_ empty until the GRU returns the new one; the first pass
  // hands over nullopt.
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

}  // namespace networks
