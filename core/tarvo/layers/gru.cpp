/*
 * Runs stacked GRU layers over a sequence, layer by layer and, within a layer, step by step.
 * create checks the shapes, strides and bias lengths up front and keeps borrowed views, so the
 * forward pass can use them without testing again. forward brings rank-3 input into dense
 * time-major order, then calls gru_cell for each step, which updates that layer's slice of the
 * state in place. The slice is copied into the output after each step, and a finished layer's
 * output becomes the next layer's input.
 */
#include "tarvo/layers/gru.h"

#include <algorithm>
#include <span>

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/layers/layer_support.h"
#include "tarvo/simd/gru_gates.h"
#include "tarvo/tensor/ops/matmul.h"

namespace tarvo {
namespace {

// A weight the products can read safely: rank 2 or more, dimensions [rows, cols], every element
// inside its data with non-negative steps.
bool usable_matrix(const Tensor& t, std::size_t rows, std::size_t cols) {
  if (t.rank() < 2 || t.dim(0) != rows || t.dim(1) != cols) return false;
  // Strides are stored unsigned, so the cast reveals a negative step. A dimension of 1 is never
  // stepped along, so its stride does not matter.
  for (std::size_t d = 0; d < 2; ++d)
    if (t.dim(d) > 1 && static_cast<std::ptrdiff_t>(t.stride(d)) < 0) return false;
  return layer_support::within_data(t);
}

// A dense [rows, cols] matrix over memory the caller has checked.
TensorMut dense_matrix(float* data, std::size_t rows, std::size_t cols) {
  // Shape and strides are filled up to four dimensions from the left: 2 rows of 3 give shape {1,
  // 1, 2, 3} and strides {6, 6, 3, 1}. The result only borrows the memory.
  return TensorMut::from_raw_parts(data, rows * cols, 2, Shape{{1, 1, rows, cols}},
                                   Shape{{rows * cols, rows * cols, cols, 1}});
}

// Taking the tensor by value ends its storage with the call, so callers must move it in and not
// read it afterwards.
void release(TensorMut t) { (void)t; }

}  // namespace

Built<Gru> Gru::create(const GruConfig& config, const GruParams& params) {
  auto refuse = [](const char* why) { return build_error(why); };
  // Capped at the array size because the layer count itself is only checked after this loop; a
  // count of 5 must not index past the fourth entry.
  const std::size_t used = std::min<std::size_t>(config.num_layers, 4);
  for (std::size_t i = 0; i < used; ++i) {
    const auto& layer = params.layers[i];
    if (!layer) return refuse("GruParams missing layer parameters");
    if (config.bias && !layer->b_ih)
      return refuse("GRU layer was configured with bias but no input-hidden bias was provided");
    if (config.bias && !layer->b_hh)
      return refuse("GRU layer was configured with bias but no hidden-hidden bias was provided");
  }
  if (config.num_layers == 0 || config.num_layers > 4) return refuse("GRU layer count must be 1 to 4");
  const std::size_t H = config.hidden_size;
  if (H == 0) return refuse("GRU hidden size must not be zero");
  const auto gates = common::checked_mul<std::size_t>(3, H);
  if (!gates) return refuse("GRU weights do not match the configuration");
  for (std::size_t i = 0; i < used; ++i) {
    const GruLayerParams& layer = *params.layers[i];
    // Layers above the first read the hidden output of the layer below. With input size 64 and
    // hidden size 256, w_ih must be [64, 768] for layer 0 and [256, 768] for layer 1.
    const std::size_t k = i == 0 ? config.input_size : H;
    if (!usable_matrix(layer.w_ih, k, *gates) || !usable_matrix(layer.w_hh, H, *gates))
      return refuse("GRU weights do not match the configuration");
    // The gate kernel reads 3H values from the start of each bias it uses.
    if (layer.b_ih && layer.b_hh && (layer.b_ih->len() < *gates || layer.b_hh->len() < *gates))
      return refuse("GRU weights do not match the configuration");
  }
  Gru gru(config);
  // Layers beyond num_layers are kept too if present, but they have not been checked above;
  // forward must not go past num_layers.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& layer = params.layers[i];
    if (!layer) continue;
    gru.layers_[i] = LayerRef{layer->w_ih.as_view(), layer->w_hh.as_view(),
                              layer->b_ih ? std::optional<Tensor>(layer->b_ih->as_view()) : std::nullopt,
                              layer->b_hh ? std::optional<Tensor>(layer->b_hh->as_view()) : std::nullopt};
  }
  return gru;
}

void Gru::gru_cell(Arenas& arenas, TensorMut& h, const Tensor& x, const LayerRef& layer) const {
  const std::size_t rows = x.dim(0), H = config_.hidden_size;
  TensorMut gx = TensorMut::temporary_uninit(arenas, {rows, 3 * H});
  TensorMut gh = TensorMut::temporary_uninit(arenas, {rows, 3 * H});
  matmul(x, layer.w_ih, gx);
  // This product has to be formed before gru_gates, which overwrites h with the new state. It
  // stays separate from gx because the reset gate scales only the hidden part of the candidate.
  matmul(h, layer.w_hh, gh);
  // With only one of the two vectors no bias is added at all.
  std::optional<GruBiasPair> bias;
  if (layer.b_ih && layer.b_hh)
    bias = GruBiasPair{{layer.b_ih->data(), layer.b_ih->len()}, {layer.b_hh->data(), layer.b_hh->len()}};
  gru_gates({gx.data(), gx.len()}, {gh.data(), gh.len()}, bias, {h.data(), h.len()}, H);
  release(std::move(gh));
  release(std::move(gx));
}

std::pair<TensorMut, TensorMut> Gru::forward(Arenas& arenas, TensorMut input,
                                             std::optional<TensorMut> state) const {
  const std::size_t rank = input.rank();
  if (rank != 2 && rank != 3) common::stop("Input must have 2 or 3 dimensions");
  if (input.dims().back() != config_.input_size) common::stop("GRU input features do not match the layer");
  const std::size_t L = config_.num_layers, H = config_.hidden_size;

  if (rank == 3) {
    // Time-major and dense from here on: step t is the contiguous block [B, F].
    if (config_.batch_first) {
      TensorMut time_major = TensorMut::transpose_copy(input, arenas, 0, 1);
      release(std::move(input));
      input = std::move(time_major);
    } else if (!input.is_standard_layout()) {
      // Steps are addressed by plain offsets into the data below, so a strided rank-3 input needs
      // a dense copy. Rank-2 input keeps its strides, since each row is taken as a view.
      TensorMut dense = TensorMut::temporary_uninit(arenas, input.dims());
      dense.copy_from_tensor(input);
      release(std::move(input));
      input = std::move(dense);
    }
  }
  const std::size_t T = input.dim(0), B = rank == 3 ? input.dim(1) : 1, F = config_.input_size;

  // A missing state starts from zeros. A given one must be dense and match in rank, layers, batch
  // and hidden size, because layer slices are found by offset alone.
  if (!state) {
    state = rank == 3 ? TensorMut::state_zeroed(arenas, {L, B, H}) : TensorMut::state_zeroed(arenas, {L, H});
  } else if (state->rank() != rank || !state->is_standard_layout() || state->dim(0) != L ||
             (rank == 3 && state->dim(1) != B) || state->dims().back() != H) {
    common::stop("GRU state does not match the input");
  }

  TensorMut output =
      rank == 3 ? TensorMut::heap_uninit(arenas, {T, B, H}) : TensorMut::heap_uninit(arenas, {T, H});
  // Values per step and per layer state. With B = 2 and H = 256 the block is 512, so layer 1's
  // state starts at element 512 and step 3 of the output at 1536.
  const std::size_t block = B * H;
  TensorMut current = std::move(input);
  for (std::size_t i = 0; i < L; ++i) {
    if (!layers_[i]) common::stop("Layer parameters should be present");
    const LayerRef& layer = *layers_[i];
    const std::size_t features = i == 0 ? F : H;
    // This is a window into the state, not a copy, so after the last step the state already holds
    // the final hidden values and nothing is written back.
    TensorMut h = dense_matrix(state->data() + i * block, B, H);
    // Steps must run in ascending order, since each one reads the h left by the one before. With T
    // = 0 the state stays as it was.
    for (std::size_t t = 0; t < T; ++t) {
      // Rank 2: row t with the input's own strides; rank 3: the dense block of step t.
      const Tensor x = rank == 2 ? current.view({Range::single(static_cast<std::int64_t>(t)), Range::all()})
                                 : Tensor(dense_matrix(current.data() + t * B * features, B, features));
      gru_cell(arenas, h, x, layer);
      std::copy(h.data(), h.data() + block, output.data() + t * block);
    }
    // The last layer skips this copy, which leaves its sequence in output as the result.
    if (i + 1 < L) {
      // The next layer reads this layer's whole output sequence; the output is overwritten.
      TensorMut next = TensorMut::temporary_uninit(arenas, output.dims());
      std::copy(output.data(), output.data() + T * block, next.data());
      release(std::move(current));
      current = std::move(next);
    }
  }

  // Only the output returns to batch order; the state stays [L, B, H]. With T = 3 and B = 2, step
  // 1 of sample 0 moves from row 1*2 + 0 = 2 to row 0*3 + 1 = 1.
  if (rank == 3 && config_.batch_first) {
    TensorMut batch_major = TensorMut::heap_uninit(arenas, {B, T, H});
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t b = 0; b < B; ++b)
        std::copy(output.data() + (t * B + b) * H, output.data() + (t * B + b + 1) * H,
                  batch_major.data() + (b * T + t) * H);
    release(std::move(output));
    output = std::move(batch_major);
  }
  release(std::move(current));
  return {std::move(output), std::move(*state)};
}

// The smaller of the shape's element count and the data length bounds the fill, so it never writes
// past the storage.
void Gru::reset_state(TensorMut& state) {
  std::fill(state.data(), state.data() + std::min(state.numel(), state.len()), 0.0f);
}

}  // namespace tarvo
