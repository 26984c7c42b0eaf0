#pragma once
// The gated recurrent unit: one to four stacked GRU layers run over a sequence, one time step
// after the other, with a hidden state that survives from call to call.
//
//   GruConfig config{.input_size = 64, .hidden_size = 256, .num_layers = 2, .bias = true};
//   Built<Gru> gru = Gru::create(config, params);    // or the reason it is inconsistent
//   std::optional<TensorMut> state;                  // the owner keeps it
//   auto [out, st] = gru->forward(arenas, std::move(x), std::move(state));  // x [T, F] or [T, B, F]
//   state = std::move(st);
//   Gru::reset_state(*state);                        // zeros in place
//
// Gates, per layer and step (r, z, n in this column order of W_ih and W_hh):
//   r = sigma(x W_ir + b_ir + h W_hr + b_hr)   z = sigma(x W_iz + b_iz + h W_hz + b_hz)
//   n = tanh(x W_in + b_in + r (h W_hn + b_hn))   h' = n + z (h - n)
// with the exp approximation of tarvo/simd/gru_gates.h. Biases are added only when a layer has
// both vectors.
//
// The state is created zeroed in the StateArena on the first call ([layers, H] for rank-2 input,
// [layers, B, H] for rank 3) and handed back every call. The output is a HeapArena block: [T, H],
// [T, B, H], or [B, T, H] with batch_first. Temporaries come from the StackArena.
//
// Stops: input rank other than 2 or 3 ("Input must have 2 or 3 dimensions"); an input whose
// feature count is not the layer's ("GRU input features do not match the layer"); a state that
// does not fit the input ("GRU state does not match the input").

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include "tarvo/arena/arenas.h"
#include "tarvo/layers/built.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {

struct GruConfig {
  std::size_t input_size = 0;
  std::size_t hidden_size = 0;
  std::size_t num_layers = 0;
  bool batch_first = false;
  bool bias = false;
};

// One layer's tensors as the model stores them (the container reader decodes its records into
// these types): w_ih [K, 3H] (K = input_size for layer 0, H above), w_hh [H, 3H], biases of 3H
// values; columns in gate order r, z, n. Any strides.
struct GruLayerParams {
  Tensor w_ih;
  Tensor w_hh;
  std::optional<Tensor> b_ih;
  std::optional<Tensor> b_hh;
};

// Exactly four optional layers; the stored layer count is not read (the configuration decides).
struct GruParams {
  std::size_t num_layers = 0;
  std::array<std::optional<GruLayerParams>, 4> layers;
};

class Gru {
 public:
  // Checks the parameters against the configuration. Refused, with the reason:
  //   "GruParams missing layer parameters"                                  (a used layer absent)
  //   "GRU layer was configured with bias but no input-hidden bias was provided"
  //   "GRU layer was configured with bias but no hidden-hidden bias was provided"
  //   "GRU layer count must be 1 to 4", "GRU hidden size must not be zero",
  //   "GRU weights do not match the configuration"  (a shape, stride or bias length that the
  //                                                  forward pass could not use safely)
  // The layers' tensors are kept as borrowed views: the model must outlive the Gru.
  [[nodiscard]] static Built<Gru> create(const GruConfig& config, const GruParams& params);

  // Runs the sequence through every layer; consumes the input and the state, returns
  // (output, state).
  [[nodiscard]] std::pair<TensorMut, TensorMut> forward(Arenas& arenas, TensorMut input,
                                                        std::optional<TensorMut> state) const;

  // Writes zeros over a state in place (the owner's reset).
  static void reset_state(TensorMut& state);

  [[nodiscard]] const GruConfig& config() const { return config_; }

 private:
  struct LayerRef {
    Tensor w_ih;
    Tensor w_hh;
    std::optional<Tensor> b_ih;
    std::optional<Tensor> b_hh;
  };

  explicit Gru(const GruConfig& config) : config_(config) {}
  // One time step of one layer for every row of x ([R, F]); h ([R, H]) updated in place.
  void gru_cell(Arenas& arenas, TensorMut& h, const Tensor& x, const LayerRef& layer) const;

  GruConfig config_;
  std::array<std::optional<LayerRef>, 4> layers_;
};

}  // namespace tarvo
