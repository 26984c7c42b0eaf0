#pragma once
// Grouped linear in, a stateful GRU, optional grouped linear out. The GRU's hidden state carries
// over from one forward pass to the next (created zeroed in the StateArena by the first pass).

#include <cstddef>
#include <optional>

#include "networks/dfn/grouped_linear.h"
#include "tarvo/layers/built.h"

namespace networks {

struct SqueezedGruConfig {
  std::optional<std::size_t> output_size;
  std::size_t num_layers = 1;
  std::size_t groups = 1;
  bool batch_first = true;
  bool linear_relu = true;
  std::size_t input_size = 0;
  std::size_t hidden_size = 0;
};

class SqueezedGru {
 public:
  // Builds the block's layers, once, after checking the weights of `params` against `config`;
  // `name` prefixes the refusal text.
  [[nodiscard]] static tarvo::Built<SqueezedGru> build(const SqueezedGruConfig& config,
                                                       const SqueezedGruParams& params, const char* name);

  // Input [1, T, input_size]; output [1, T, output_size] (or hidden_size without an output layer)
  // in the HeapArena. Consumes the input.
  [[nodiscard]] tarvo::TensorMut forward(tarvo::Arenas& arenas, tarvo::TensorMut input);

  // Zeroes the hidden state in place, when it exists.
  void reset_state();
  [[nodiscard]] const std::optional<tarvo::TensorMut>& state() const { return state_; }

 private:
  GroupedLinear input_layer_;
  std::optional<tarvo::Gru> gru_;
  std::optional<GroupedLinear> output_layer_;
  bool linear_relu_ = true;
  std::optional<tarvo::TensorMut> state_;
};

}  // namespace networks
