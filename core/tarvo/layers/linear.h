#pragma once
// The fully connected layer: y = x W + b, W as [in_features, out_features] (any strides),
// b with out_features values.
//
//   auto layer = Linear::create(weight.as_view(), 256, 768, bias.as_view());  // or the reason
//   TensorMut y = layer->forward(arenas, std::move(x));  // x [rows, 256] or [A, B(, C), 256]
//   layer->forward_into(std::move(x_cols), y_cols);      // rank-2 input into a caller's view
//
// The layer borrows its tensors from the loaded model and holds no memory of its own.
// `forward` writes a new HeapArena block: a rank-1 or rank-2 input is multiplied with its own
// strides; a rank-3 or rank-4 input is read as the dense matrix [rows, in_features] (copied into
// a StackArena temporary first when it is not in standard layout) and the output keeps its
// leading dimensions. The input is consumed (released after the output block was taken).
//
// Stops: `forward` of a rank-1 input (at the product); a bias of zero elements ("chunk size must
// be non-zero"); an input whose last dimension (rank 2 to 4) is not in_features ("Linear input
// features do not match the layer"); `forward_into` of an input of rank other than 2
// ("{rank}-dimensional inputs are not supported"); an output of rank below 2 or an index outside
// the output or bias ("index out of range").

#include <cstddef>
#include <optional>

#include "tarvo/arena/arenas.h"
#include "tarvo/layers/built.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {

class Linear {
 public:
  // Refuses a weight that is not [in_features, out_features] within its data, and a bias that
  // is not exactly out_features values within its data: what a model file could get wrong is
  // refused here, never on the audio thread.
  [[nodiscard]] static Built<Linear> create(Tensor weight, std::size_t in_features, std::size_t out_features,
                                            std::optional<Tensor> bias);

  [[nodiscard]] TensorMut forward(Arenas& arenas, TensorMut input) const;
  void forward_into(TensorMut input, TensorMut& output) const;

  [[nodiscard]] const Tensor& weight() const { return weight_; }
  [[nodiscard]] const std::optional<Tensor>& bias() const { return bias_; }
  [[nodiscard]] std::size_t in_features() const { return in_features_; }
  [[nodiscard]] std::size_t out_features() const { return out_features_; }

 private:
  Linear(Tensor weight, std::size_t in_features, std::size_t out_features, std::optional<Tensor> bias)
      : weight_(std::move(weight)),
        in_features_(in_features),
        out_features_(out_features),
        bias_(std::move(bias)) {}

  Tensor weight_;
  std::size_t in_features_;
  std::size_t out_features_;
  std::optional<Tensor> bias_;
};

}  // namespace tarvo
