#pragma once
// Attention pooling head: [B, T, D] -> [B, out_dim].
//
// Every time step is layer-normalised, scored by a one-output linear layer, the scores are
// divided by the temperature and turned into weights by a softmax over time; the weighted sum
// of the normalised steps then passes up to three hidden linear layers (each followed by the
// hidden activation) and the output layer (followed by the output activation).
//
//   auto head = AttentionPool::create(config, params);            // or the reason it is refused
//   TensorMut scores = head->forward(arenas, sequence.as_view()); // [B, out_dim], HeapArena block
//
// Construction checks every weight against the configured widths, so a forward pass over a
// [B, T, in_dim] input cannot fail on the model's account.

#include <array>
#include <cstddef>
#include <optional>

#include "networks/common/records.h"
#include "tarvo/layers/built.h"
#include "tarvo/layers/layer_norm.h"
#include "tarvo/layers/linear.h"
#include "tarvo/tensor/ops/activations.h"
#include "tarvo/tensor/tensor.h"

namespace networks {

struct AttentionPoolConfig {
  std::array<std::optional<std::size_t>, 3> hidden_sizes{};
  std::size_t in_dim = 0;
  std::size_t out_dim = 0;
  float temperature = 1.0f;
  tarvo::Activation hidden_activation = tarvo::Activation::Linear;
  tarvo::Activation output_activation = tarvo::Activation::Linear;

  // The head settings of a network record with the widths the network supplies.
  [[nodiscard]] static AttentionPoolConfig from_head(const SondrelCrnnHeadConfig& head, std::size_t in_dim,
                                                     std::size_t out_dim);
};

class AttentionPool {
 public:
  // Refused when the record does not fit the configuration: a gap in the hidden sizes ("Expected
  // layer config"), a missing hidden layer ("Expected params"), a weight or bias of the wrong
  // shape, a zero width.
  [[nodiscard]] static tarvo::Built<AttentionPool> create(const AttentionPoolConfig& config,
                                                          const AttentionPoolParams& params);

  // Input rank 3 [B, T, D] taken by value (callers pass a borrowed view); result [B, out_dim] in
  // a HeapArena block. T = 0 pools to zeros.
  [[nodiscard]] tarvo::TensorMut forward(tarvo::Arenas& arenas, tarvo::Tensor input) const;

  [[nodiscard]] std::size_t num_hidden() const { return num_hidden_; }
  [[nodiscard]] std::size_t in_dim() const { return in_dim_; }
  [[nodiscard]] std::size_t out_dim() const { return out_dim_; }

 private:
  AttentionPool(tarvo::Linear attention, tarvo::LayerNorm norm, tarvo::Linear output) noexcept
      : attention_(std::move(attention)), norm_(norm), output_(std::move(output)) {}

  // Fields in the order of the layer record.
  tarvo::Linear attention_;
  tarvo::LayerNorm norm_;
  tarvo::Linear output_;
  std::size_t num_hidden_ = 0;
  std::array<std::optional<tarvo::Linear>, 3> hidden_{};
  tarvo::Activation hidden_activation_ = tarvo::Activation::Linear;
  float temperature_ = 1.0f;
  tarvo::Activation output_activation_ = tarvo::Activation::Linear;
  std::size_t in_dim_ = 0;
  std::size_t out_dim_ = 0;
};

// Softmax of each run of `width` values in place: the maximum ignores NaN (a NaN seed is replaced
// by the next number), e = exp(a - max), then each e divided by their sum taken in index order.
void softmax_rows(float* values, std::size_t rows, std::size_t width);

}  // namespace networks
